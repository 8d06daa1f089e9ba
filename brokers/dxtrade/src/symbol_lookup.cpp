// The two look-ups of the symbol search: the server's suggestions for what the user typed, and one symbol's full
// instrument description. Plain GETs; nothing of the client changes and nothing is logged.
#include <fmt/format.h>

#include "core/state/record_json.hpp"
#include "dxtrade/dxtrade_broker.hpp"
#include "dxtrade/wire_records.hpp"
#include "rest_call.hpp"

namespace orvane::dxtrade {

namespace {

core::CoreError unreadable_answer(const core::json::ReadError& error) {
  return core::CoreError(core::CoreError::Io{fmt::format("Failed to read JSON: {}", error.message)});
}

core::SymbolMatch to_symbol_match(DxTradeSuggest suggest) {
  core::SymbolMatch match;
  match.tickSize = suggest.tickSize;
  // The server sends ids as numbers or strings; the match carries text either way.
  if (suggest.id) match.id = core::json::lenient_text_field(*suggest.id);
  match.symbol = std::move(suggest.name);
  match.description = std::move(suggest.description);
  match.type = std::move(suggest.type);
  match.exchange = std::move(suggest.exchange);
  return match;
}

}  // namespace

core::BrokerResult<std::vector<core::SymbolMatch>> DxTradeBroker::search_symbols(std::string_view query) {
  const auto session = rest_session();
  // Stocks and ETFs only: the order entry trades nothing else.
  const auto url =
      session.url(fmt::format("/api/suggest/multiasset?text={}&instrumentTypes=STOCK&instrumentTypes=ETF&groupBy=NONE",
                              encode_query_value(query)));
  auto answer = rest_call(session, {.method = net::http::Method::Get, .url = url});
  if (!answer) return runtime::unexpected(std::move(answer).error());
  auto root = read_multi_asset_root(answer->body);
  if (!root) return runtime::unexpected(unreadable_answer(root.error()));

  std::vector<core::SymbolMatch> matches;
  matches.reserve(root->root.suggests.size());
  for (auto& suggest : root->root.suggests) matches.push_back(to_symbol_match(std::move(suggest)));
  return matches;
}

core::BrokerResult<core::Instrument> DxTradeBroker::get_instrument_info(std::string_view symbol) {
  const auto session = rest_session();
  // A fixed offset (New York standard time), whatever the machine's own zone.
  const auto url = session.url(fmt::format("/api/instruments/info?symbol={}&timezoneOffset=-300&withExDividends=true",
                                           encode_query_value(symbol)));
  auto answer = rest_call(session, {.method = net::http::Method::Get, .url = url});
  if (!answer) return runtime::unexpected(std::move(answer).error());
  auto instrument = core::read_instrument_text(answer->body);
  if (!instrument) return runtime::unexpected(unreadable_answer(instrument.error()));
  return std::move(*instrument);
}

}  // namespace orvane::dxtrade
