// What makes the server push quotes, depth books and time and sales for symbols. The answers carry nothing but
// an acknowledgement: the data comes on the push channel. A failed subscription is logged and also returned,
// naming the subscription, so that the trader is told why data is missing rather than left waiting for it.
#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "core/json/text_writer.hpp"
#include "dxtrade/dxtrade_broker.hpp"
#include "request_failure.hpp"
#include "rest_call.hpp"
#include "ws_debug_lines.hpp"

namespace orvane::dxtrade {

namespace {

using Symbols = std::vector<std::string>;

void append_symbols(std::string& out, const Symbols& symbols) {
  out += '[';
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    if (i > 0) out += ',';
    core::json::append_string(out, symbols[i]);
  }
  out += ']';
}

// The server keeps one depth book per symbol and model filter. Both books are asked for, as the server's own web
// client does; only the ORDER book becomes depth.
void append_depth_entries(std::string& out, const Symbols& symbols) {
  out += '[';
  bool first = true;
  for (const auto& symbol : symbols) {
    for (const std::string_view filter : {"ORDER", "COMPOSITE_REGIONAL"}) {
      if (!first) out += ',';
      first = false;
      core::json::ObjectWriter entry(out);
      core::json::append_string(entry.key("modelFilter"), filter);
      core::json::append_string(entry.key("symbol"), symbol);
      entry.close();
    }
  }
  out += ']';
}

using ListWriter = void (*)(std::string&, const Symbols&);

// {"symbolsToAdd":[…],"symbolsToRemove":[…]}
std::string add_remove_body(const Symbols& add, const Symbols& remove, ListWriter write) {
  std::string out;
  core::json::ObjectWriter body(out);
  write(body.key("symbolsToAdd"), add);
  write(body.key("symbolsToRemove"), remove);
  body.close();
  return out;
}

// One PUT of a subscription with its two lines: the request, then its answer or its failure.
struct Subscription {
  std::string_view tag;     // "[quotes]"
  std::string_view path;    // "/api/marketdata"
  std::string_view answer;  // "marketdata subscribe"
  std::string_view name;    // "Quote", as the trader is told of its failure
  std::string body;
};

// Why the subscription failed, in the trader's words ("Quote subscription failed: HTTP 503 from …"); nothing when
// the server took it.
std::optional<std::string> put_subscription(const RestSession& session, const Subscription& s) {
  const auto url = session.url(s.path);
  detail::debug_line([&] { return fmt::format("{} PUT {} body={}", s.tag, url, s.body); });
  const auto answer = rest_send(session, {.method = net::http::Method::Put, .url = url, .body = s.body});
  std::optional<std::string> failure;
  if (!answer) {
    failure = failure_description(answer.error());
  } else if (!is_success(*answer)) {
    failure = failure_description(*answer);
  }
  detail::debug_line([&] {
    if (failure) return fmt::format("{} {} failed: {}", s.tag, s.answer, *failure);
    return fmt::format("{} {} response: {}", s.tag, s.answer, detail::first_chars(answer->body, 500));
  });
  if (!failure) return std::nullopt;
  return fmt::format("{} subscription failed: {}", s.name, *failure);
}

core::BrokerResult<void> outcome(const std::vector<std::optional<std::string>>& failures) {
  std::string told;
  for (const auto& failure : failures) {
    if (!failure) continue;
    if (!told.empty()) told += "; ";
    told += *failure;
  }
  if (told.empty()) return {};
  return runtime::unexpected(core::CoreError::http(std::move(told)));
}

}  // namespace

core::BrokerResult<void> DxTradeBroker::subscribe_quotes(const std::vector<std::string>& symbols) {
  const auto session = rest_session();
  // The instruments, then their quotes; the second call goes out whatever became of the first.
  std::string instruments;
  {
    core::json::ObjectWriter body(instruments);
    append_symbols(body.key("instruments"), symbols);
    body.close();
  }
  auto instruments_failure = put_subscription(session, {"[instruments]", "/api/instruments/subscribeInstrumentSymbols",
                                                         "subscribe", "Instruments", std::move(instruments)});
  auto quotes_failure = put_subscription(session, {"[quotes]", "/api/marketdata", "marketdata subscribe", "Quote",
                                                   add_remove_body(symbols, {}, append_symbols)});
  return outcome({std::move(instruments_failure), std::move(quotes_failure)});
}

core::BrokerResult<void> DxTradeBroker::subscribe_depth(const std::vector<std::string>& start,
                                                        const std::vector<std::string>& stop) {
  return outcome({put_subscription(rest_session(), {"[depth]", "/api/marketdepth", "marketdepth subscribe", "Depth",
                                                    add_remove_body(start, stop, append_depth_entries)})});
}

core::BrokerResult<void> DxTradeBroker::subscribe_time_and_sales(const std::vector<std::string>& start,
                                                                 const std::vector<std::string>& stop) {
  return outcome({put_subscription(rest_session(), {"[tas]", "/api/timeandsale", "timeandsale subscribe",
                                                    "Time and sales", add_remove_body(start, stop, append_symbols)})});
}

}  // namespace orvane::dxtrade
