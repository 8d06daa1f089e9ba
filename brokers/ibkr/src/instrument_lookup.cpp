// Symbol search and contract details over TWS, each one request answered in full or refused.
#include <fmt/format.h>

#include "answer_deadline.hpp"
#include "ibkr/ibkr_broker.hpp"
#include "ibkr/mapping.hpp"

namespace orvane::ibkr {

namespace {

// 2100..2199 are warnings and farm-status news that may arrive on a request's id; they end nothing.
bool is_refusal(const net::tws::Notice& n) {
  return n.code < 2100 || n.code > 2199;
}

std::string notice_text(const net::tws::Notice& n) {
  return fmt::format("TWS error {}: {}", n.code, n.message);
}

// Why the answers stopped without their end: the connection's end, or TWS's silence past the limit.
std::string unanswered(const net::tws::Subscription& answers, std::chrono::milliseconds limit) {
  if (auto why = answers.end_error()) return why->text;
  return fmt::format("no answer from TWS/Gateway within {} ms", limit.count());
}

}  // namespace

core::BrokerResult<std::vector<core::SymbolMatch>> IbkrBroker::search_symbols(std::string_view query) {
  auto c = client();
  if (!c) return runtime::unexpected(std::move(c.error()));
  auto failed = [](std::string text) {
    return runtime::unexpected(core::CoreError::config("Symbol search failed: " + text));
  };
  auto answers = (*c)->matching_symbols(query);
  if (!answers) return failed(std::move(answers.error().text));
  const AnswerDeadline deadline(limits_.answer);
  for (;;) {
    auto m = deadline.next(*answers);
    if (!m) return failed(unanswered(*answers, limits_.answer));
    if (auto* n = std::get_if<net::tws::Notice>(&*m); n && is_refusal(*n)) return failed(notice_text(*n));
    if (auto* samples = std::get_if<net::tws::SymbolSamples>(&*m)) {
      std::vector<core::SymbolMatch> matches;
      for (const auto& d : samples->descriptions) matches.push_back(ibkr_symbol_match(d));
      return matches;
    }
  }
}

core::BrokerResult<core::Instrument> IbkrBroker::get_instrument_info(std::string_view symbol) {
  auto c = client();
  if (!c) return runtime::unexpected(std::move(c.error()));
  auto failed = [](std::string text) {
    return runtime::unexpected(core::CoreError::config("Contract details failed: " + text));
  };
  auto answers = (*c)->contract_details(net::tws::stock_contract(std::string(symbol)));
  if (!answers) return failed(std::move(answers.error().text));
  std::optional<net::tws::ContractDetails> first;
  const AnswerDeadline deadline(limits_.answer);
  for (;;) {
    auto m = deadline.next(*answers);
    if (!m) {
      // The end marker is the last answer: after it the answers have ended without an error.
      if (answers->ended() && !answers->end_error()) break;
      return failed(unanswered(*answers, limits_.answer));
    }
    if (auto* n = std::get_if<net::tws::Notice>(&*m); n && is_refusal(*n)) return failed(notice_text(*n));
    if (auto* d = std::get_if<net::tws::ContractDetails>(&*m); d && !first) first = std::move(*d);
    if (std::holds_alternative<net::tws::ContractDetailsEnd>(*m)) break;
  }
  if (!first) return runtime::unexpected(core::CoreError::config(fmt::format("No contract found for {}", symbol)));
  return ibkr_instrument(*first);
}

}  // namespace orvane::ibkr
