// What makes the server push quotes, depth books and time and sales for symbols. The answers carry nothing but
// an acknowledgement: the data comes on the push channel. A failed subscription is logged and shows only as
// missing data, so the market-depth session never stops on one.
#include <fmt/format.h>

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

// One PUT of a subscription with its three lines: the request, then its answer or its failure.
struct Subscription {
  std::string_view tag;     // "[quotes]"
  std::string_view path;    // "/api/marketdata"
  std::string_view answer;  // "marketdata subscribe"
  std::string body;
};

void put_subscription(const RestSession& session, const Subscription& s) {
  const auto url = session.url(s.path);
  detail::debug_line([&] { return fmt::format("{} PUT {} body={}", s.tag, url, s.body); });
  const auto answer = rest_send(session, {.method = net::http::Method::Put, .url = url, .body = s.body});
  detail::debug_line([&] {
    if (!answer) return fmt::format("{} {} failed: {}", s.tag, s.answer, failure_description(answer.error()));
    if (!is_success(*answer)) return fmt::format("{} {} failed: {}", s.tag, s.answer, failure_description(*answer));
    return fmt::format("{} {} response: {}", s.tag, s.answer, detail::first_chars(answer->body, 500));
  });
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
  put_subscription(
      session, {"[instruments]", "/api/instruments/subscribeInstrumentSymbols", "subscribe", std::move(instruments)});
  put_subscription(
      session, {"[quotes]", "/api/marketdata", "marketdata subscribe", add_remove_body(symbols, {}, append_symbols)});
  return {};
}

core::BrokerResult<void> DxTradeBroker::subscribe_depth(const std::vector<std::string>& start,
                                                        const std::vector<std::string>& stop) {
  put_subscription(rest_session(), {"[depth]", "/api/marketdepth", "marketdepth subscribe",
                                    add_remove_body(start, stop, append_depth_entries)});
  return {};
}

core::BrokerResult<void> DxTradeBroker::subscribe_time_and_sales(const std::vector<std::string>& start,
                                                                 const std::vector<std::string>& stop) {
  put_subscription(rest_session(), {"[tas]", "/api/timeandsale", "timeandsale subscribe",
                                    add_remove_body(start, stop, append_symbols)});
  return {};
}

}  // namespace orvane::dxtrade
