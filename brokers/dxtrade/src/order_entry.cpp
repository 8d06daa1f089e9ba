// The order operations of DXtrade. The answer body goes back to the caller as it came, unless it says the call
// failed; the order's states arrive later on the push channel.
#include "order_entry.hpp"

#include <chrono>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/json/strict_reader.hpp"
#include "core/state/debug_log.hpp"
#include "dxtrade/dxtrade_broker.hpp"
#include "dxtrade/wire_records.hpp"
#include "request_failure.hpp"
#include "rest_call.hpp"
#include "ws_debug_lines.hpp"

namespace orvane::dxtrade {

namespace {

// "30 s" for the agent's 30 000 ms; a bound that is not whole seconds keeps its fraction.
std::string seconds_text(std::chrono::milliseconds limit) {
  return fmt::format("{:g} s", static_cast<double>(limit.count()) / 1000.0);
}

// A request that went out and then lost its connection or its time is one the server may have carried out;
// one that never reached it (no connection, no TLS, refused before sending, a refused redirect) was not.
bool may_have_arrived(const net::http::TransportError& error) {
  using Kind = net::http::TransportError::Kind;
  return error.kind == Kind::Timeout || error.kind == Kind::Lost || error.kind == Kind::Other;
}

// What became of a request that may have arrived, in the trader's words: only a time-out names the time limit,
// so that a connection lost a moment after the request is not taken for a slow server.
std::string unanswered_text(const net::http::TransportError& error, std::chrono::milliseconds limit) {
  using Kind = net::http::TransportError::Kind;
  if (error.kind == Kind::Timeout) return fmt::format("No answer from the server within {}", seconds_text(limit));
  if (error.kind == Kind::Lost) return "The connection was lost before the server answered";
  return fmt::format("The server's answer could not be read ({})", failure_description(error));
}

// What the pre-check answered, for the order's trace only: its outcome never changes the order.
std::string pre_check_line(std::string_view body) {
  const auto parsed = core::json::parse_strict(body, {.reject_duplicate_keys = false});
  const nlohmann::json* bp = nullptr;
  if (parsed && parsed->is_object()) {
    if (const auto it = parsed->find("resultingBP"); it != parsed->end() && it->is_number()) bp = &*it;
  }
  if (bp == nullptr) return fmt::format("[order] pre-check response: {}", detail::first_chars(body, 500));
  double effect = 0;
  if (const auto e = parsed->find("estimatedBPEffect"); e != parsed->end() && e->is_number()) effect = e->get<double>();
  bool day_trader = false;
  if (const auto m = parsed->find("metrics"); m != parsed->end() && m->is_object()) {
    if (const auto p = m->find("potentialDayTrader"); p != m->end() && p->is_boolean()) day_trader = p->get<bool>();
  }
  return fmt::format("[order] pre-check: resultingBP={:.2f}, estimatedBPEffect={:.4f}, PDT={}", bp->get<double>(),
                     effect, day_trader);
}

// A success status whose body says the call failed is a failure: reporting it as done would let the trader
// believe an order stands, or is gone, when the server says otherwise.
core::BrokerResult<std::string> order_answer(runtime::Result<net::http::Answer, core::CoreError> answer,
                                             std::string_view rejection) {
  if (!answer) return runtime::unexpected(std::move(answer).error());
  if (auto reason = failed_call_reason(answer->body)) {
    return runtime::unexpected(core::CoreError::http(fmt::format("{} rejected: {}", rejection, *reason)));
  }
  return std::move(answer->body);
}

// A request that got no answer is not a plain failure: the server may carry it out, and a trader who sends it
// again would then have done it twice. `may_have_done` says what may stand and what to look at first.
runtime::Result<net::http::Answer, core::CoreError> call_outcome(
    runtime::Result<net::http::Answer, net::http::TransportError> sent, std::chrono::milliseconds limit,
    std::string_view may_have_done) {
  if (!sent) {
    if (!may_have_arrived(sent.error())) return runtime::unexpected(http_error_text(sent.error()));
    return runtime::unexpected(
        core::CoreError::unanswered_http(fmt::format("{}: {}", unanswered_text(sent.error(), limit), may_have_done)));
  }
  if (!is_success(*sent)) return runtime::unexpected(http_error_text(*sent));
  return std::move(*sent);
}

// Only a server that let the time run out is likely to leave the order unanswered too; any other failure is
// told in its own words, so that a refused connection is not taken for a slow server.
core::CoreError pre_check_failure(const net::http::TransportError& error, std::chrono::milliseconds limit) {
  if (error.kind == net::http::TransportError::Kind::Timeout) {
    return core::CoreError::http(
        fmt::format("Order not sent: the server did not answer the pre-check within {}", seconds_text(limit)));
  }
  return core::CoreError::http(fmt::format("Order not sent: the pre-check failed: {}", failure_description(error)));
}

}  // namespace

core::BrokerResult<std::string> DxTradeBroker::place_order(const core::OrderRequest& order) {
  auto account = parts_.current_account->for_request();
  if (!account) return runtime::unexpected(std::move(account).error());
  // An order sized on one account never goes out for another: the server would carry it out there.
  if (auto left = core::account_left(order, *account)) return runtime::unexpected(std::move(*left));
  const std::string body =
      order_request_body(order, account->value_or(""), parts_.default_stock_route, gwt_request_id(parts_.tracking_id));
  core::write_stderr_line(fmt::format("[order] payload: {}", body));

  // Both calls carry the same bytes and the same headers: the pre-check is the order the server will see.
  const RestSession session = rest_session();
  const auto headers = session.headers();
  const auto limit = parts_.agent.options().timeout;

  const std::string pre_check_url = session.url("/api/prospectiveMetrics/orders/single");
  core::write_stderr_line(fmt::format("[order] POST {} (pre-check)", pre_check_url));
  // The pre-check changes nothing at the server: it goes like a read, and leaves its connection, just heard
  // alive, for the order to follow on at once.
  auto pre_check = rest_send(
      session, {.method = net::http::Method::Post, .url = pre_check_url, .body = body, .changes_nothing = true},
      headers);
  if (!pre_check) {
    // A server that does not answer the pre-check would most likely leave the order unanswered too, and then
    // carry it out when it comes back, long after the trader was told it failed.
    core::write_stderr_line(fmt::format("[order] pre-check failed (order not sent): {}", pre_check.error().message));
    return runtime::unexpected(pre_check_failure(pre_check.error(), limit));
  }
  if (is_success(*pre_check)) {
    core::write_stderr_line(pre_check_line(pre_check->body));
  } else {
    const auto refused = http_error_text(*pre_check);
    core::write_stderr_line(fmt::format("[order] pre-check failed (continuing): {}",
                                        std::get<core::CoreError::Http>(refused.value).message));
  }

  // The session may have moved while the pre-check was out; the pre-check alone places nothing.
  if (order.account_id) {
    auto still = parts_.current_account->for_request();
    if (!still) return runtime::unexpected(std::move(still).error());
    if (auto left = core::account_left(order, *still)) {
      core::write_stderr_line(fmt::format("[order] not sent: {}", left->to_string()));
      return runtime::unexpected(std::move(*left));
    }
  }

  const std::string order_url = session.url("/api/orders/single");
  core::write_stderr_line(fmt::format("[order] POST {} (order)", order_url));
  return order_answer(call_outcome(rest_send(session, {net::http::Method::Post, order_url, body}, headers), limit,
                                   "the order may have been placed; check the orders before sending it again"),
                      "Order");
}

core::BrokerResult<std::string> DxTradeBroker::cancel_order(std::string_view account_id,
                                                            std::string_view order_chain_id) {
  if (auto guard = parts_.current_account->for_request(); !guard) return runtime::unexpected(std::move(guard).error());
  const RestSession session = rest_session();
  const std::string url = session.url(fmt::format("/api/orders/cancel?accountId={}&orderChainId={}",
                                                  encode_query_value(account_id), encode_query_value(order_chain_id)));
  return order_answer(call_outcome(rest_send(session, {net::http::Method::Delete, url}), parts_.agent.options().timeout,
                                   "the order may have been cancelled; check the orders"),
                      "Order cancel");
}

core::BrokerResult<std::string> DxTradeBroker::close_position(std::string_view position_code, std::string_view symbol) {
  auto account = parts_.current_account->for_request();
  if (!account) return runtime::unexpected(std::move(account).error());
  ClosePositionRequest request;
  request.positionKey.accountId = std::move(*account);
  request.positionKey.positionCode = std::string(position_code);
  request.positionKey.symbol = std::string(symbol);
  request.requestId = gwt_request_id(random_uuid_v4());

  const RestSession session = rest_session();
  return order_answer(call_outcome(rest_send(session, {net::http::Method::Post, session.url("/api/positions/close"),
                                                       to_json_text(request)}),
                                   parts_.agent.options().timeout,
                                   "the close may have been carried out; check the positions before closing again"),
                      "Position close");
}

}  // namespace orvane::dxtrade
