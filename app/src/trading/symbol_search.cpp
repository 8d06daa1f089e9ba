/*
 * Answers a symbol lookup from the state already held where it can, and from the broker otherwise;
 * it also passes quote subscriptions on. A lookup tries the snapshot's instruments, then the
 * broker's match list, then the broker's instrument details, and stops at the first that yields
 * something. Broker calls sit in small job functions handed to run_broker_job, whose result has
 * two layers: the outer one says whether the job ran, the inner one what the broker answered.
 */
#include "app/trading/symbol_search.hpp"

#include <utility>

#include "app/commands/command_registrar.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/state/shared_app_state.hpp"
#include "app/trading/broker_command.hpp"
#include "app/trading/page_text.hpp"
#include "app/trading/symbol_case.hpp"

namespace orvane::app {

namespace {

// A missing symbol or description becomes empty text; only the borrow status can stay unset.
SymbolFound found_instrument(const core::Instrument& instrument) {
  return {instrument.symbol.value_or(""), instrument.description.value_or(""),
          borrow_status_of(instrument.additionalFields)};
}

// Exact first, then the first whose upper-cased symbol begins with the query.
std::optional<SymbolFound> find_in_snapshot(const core::AppState& snapshot, std::string_view upper_query) {
  // A full pass for the exact symbol comes first, so with "FORD" listed before "F" the query "F"
  // gives "F" and not the earlier prefix match.
  for (const auto& instrument : snapshot.instruments) {
    if (instrument.symbol && *instrument.symbol == upper_query) return found_instrument(instrument);
  }
  for (const auto& instrument : snapshot.instruments) {
    // The exact pass compares the symbol as stored, so one held in lower case is matched only
    // here. An empty query is a prefix of every symbol.
    if (instrument.symbol && upper_case(*instrument.symbol).starts_with(upper_query)) {
      return found_instrument(instrument);
    }
  }
  return std::nullopt;
}

runtime::Task<Answer> search_symbol_command(runtime::Runtime& rt, SharedAppState& state, std::string query) {
  auto found = co_await search_symbol(rt, state, std::move(query));
  if (!found) co_return runtime::unexpected(std::move(found).error());
  // Finding nothing is a successful answer of null, not an error.
  if (!*found) co_return nlohmann::ordered_json(nullptr);
  co_return nlohmann::ordered_json(to_json(**found));
}

}  // namespace

// The map is sorted, so the first key in that order containing the marker decides. Only the exact
// text "true" gives "ETB"; with no such key the status is unknown, not "HTB".
std::optional<std::string> borrow_status_of(const std::optional<std::map<std::string, std::string>>& fields) {
  if (!fields) return std::nullopt;
  for (const auto& [key, value] : *fields) {
    if (key.find("EASY_TO_BORROW") != std::string::npos) return value == "true" ? "ETB" : "HTB";
  }
  return std::nullopt;
}

nlohmann::json to_json(const SymbolFound& found) {
  nlohmann::json out = nlohmann::json::object();
  out["symbol"] = found.symbol;
  out["description"] = found.description;
  // The key is written even when the status is unknown, as null.
  out["borrow_status"] = found.borrow_status ? nlohmann::json(*found.borrow_status) : nlohmann::json(nullptr);
  return out;
}

core::BrokerResult<std::vector<core::SymbolMatch>> search_symbol_job(const std::shared_ptr<core::Broker>& broker,
                                                                    std::string_view upper_query) {
  return broker->search_symbols(upper_query);
}

core::BrokerResult<core::Instrument> instrument_details_job(const std::shared_ptr<core::Broker>& broker,
                                                           std::string_view upper_query) {
  return broker->get_instrument_info(upper_query);
}

core::BrokerResult<void> subscribe_quotes_job(const std::shared_ptr<core::Broker>& broker,
                                              const std::vector<std::string>& symbols) {
  return broker->subscribe_quotes(symbols);
}

core::BrokerResult<void> connect_symbol_quotes_job(const std::shared_ptr<core::Broker>& broker, std::string symbol) {
  const std::vector<std::string> symbols{std::move(symbol)};
  return broker->subscribe_quotes(symbols);
}

runtime::Task<runtime::Result<std::optional<SymbolFound>, std::string>> search_symbol(runtime::Runtime& rt,
                                                                                     SharedAppState& state,
                                                                                     std::string query) {
  {
    // The lock ends with this block, before any broker work, so a slow broker does not keep other
    // users of the trading state waiting.
    auto snapshot = co_await state.trading_state.lock();
    if (snapshot->has_value()) {
      if (auto found = find_in_snapshot(**snapshot, upper_case(query))) co_return std::move(found);
    }
  }

  // Only what goes to the broker is checked; the snapshot lookup sends nothing anywhere.
  if (auto refused = refuse_control_characters({{"query", query}}); !refused) {
    co_return runtime::unexpected(std::move(refused).error());
  }
  auto broker = co_await take_broker(state);
  if (!broker) co_return runtime::unexpected(std::move(broker).error());
  const std::string upper = upper_case(query);

  // The job owns copies of the broker pointer and the text. The pointer is copied here, not moved,
  // because the details job may still need it.
  auto search = [broker = *broker, upper] { return search_symbol_job(broker, upper); };
  auto matches = co_await run_broker_job(rt, std::move(search));
  // Only a job that could not run ends the lookup here; a refusal by the broker itself falls
  // through to the details.
  if (!matches) co_return runtime::unexpected(std::move(matches).error());
  // A failed search is not the user's problem while the instrument details may still answer.
  if (*matches && !(*matches)->empty()) {
    const auto& list = **matches;
    // The broker's first match stands unless a later one equals the query: for "ab", the list ABC,
    // AB gives AB, while ABC, ABD gives ABC.
    const core::SymbolMatch* chosen = &list.front();
    for (const auto& match : list) {
      if (match.symbol && *match.symbol == upper) {
        chosen = &match;
        break;
      }
    }
    // Nothing is read about borrowing on this path, so the page sees a null status.
    SymbolFound found{chosen->symbol.value_or(""), chosen->description.value_or(""), std::nullopt};
    co_return std::optional<SymbolFound>(std::move(found));
  }

  auto details = [broker = std::move(*broker), upper] { return instrument_details_job(broker, upper); };
  auto instrument = co_await run_broker_job(rt, std::move(details));
  if (!instrument) co_return runtime::unexpected(std::move(instrument).error());
  // A broker refusal here counts as not found, so a lookup whose two broker requests are both
  // refused still answers null.
  if (!*instrument) co_return std::optional<SymbolFound>();
  co_return found_instrument(**instrument);
}

runtime::Task<runtime::Result<void, std::string>> subscribe_quotes(runtime::Runtime& rt, SharedAppState& state,
                                                                   std::vector<std::string> symbols) {
  // Every symbol is checked before the broker is taken, so one refused symbol turns down the whole
  // list and nothing is subscribed.
  for (const auto& symbol : symbols) {
    if (auto refused = refuse_control_characters({{"symbols", symbol}}); !refused) {
      co_return runtime::unexpected(std::move(refused).error());
    }
  }
  auto broker = co_await take_broker(state);
  if (!broker) co_return runtime::unexpected(std::move(broker).error());

  auto job = [broker = std::move(*broker), symbols = std::move(symbols)] {
    return subscribe_quotes_job(broker, symbols);
  };
  auto subscribed = co_await run_broker_job(rt, std::move(job));
  if (!subscribed) co_return runtime::unexpected(std::move(subscribed).error());
  // Unlike in the search, there is no second source to try, so the broker's refusal reaches the
  // caller.
  if (!*subscribed) co_return runtime::unexpected("Subscribe failed: " + subscribed->error().to_string());
  co_return runtime::Result<void, std::string>();
}

void register_symbol_search_commands(CommandRegistrar& r) {
  // The keys name only the parameters after the runtime and the state, which the registrar
  // supplies by type.
  r.task("search_symbol", Keys{"query"}, search_symbol_command);
  r.task("subscribe_quotes", Keys{"symbols"}, subscribe_quotes);
}

}  // namespace orvane::app
