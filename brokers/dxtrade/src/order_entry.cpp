// The order operations of DXtrade. The answer body goes back to the caller as it came, unless it says the call
// failed; the order's states arrive later on the push channel.
#include "order_entry.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/json/strict_reader.hpp"
#include "core/state/debug_log.hpp"
#include "dxtrade/dxtrade_broker.hpp"
#include "dxtrade/wire_records.hpp"
#include "rest_call.hpp"
#include "ws_debug_lines.hpp"

namespace orvane::dxtrade {

namespace {

const std::string& failure_text(const core::CoreError& error) {
  return std::get<core::CoreError::Http>(error.value).message;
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

}  // namespace

core::BrokerResult<std::string> DxTradeBroker::place_order(const core::OrderRequest& order) {
  const std::string account = current_account_id().value_or("");
  const std::string body =
      order_request_body(order, account, parts_.default_stock_route, gwt_request_id(parts_.tracking_id));
  core::write_stderr_line(fmt::format("[order] payload: {}", body));

  // Both calls carry the same bytes and the same headers: the pre-check is the order the server will see.
  const RestSession session = rest_session();
  const auto headers = session.headers();

  const std::string pre_check_url = session.url("/api/prospectiveMetrics/orders/single");
  core::write_stderr_line(fmt::format("[order] POST {} (pre-check)", pre_check_url));
  if (auto pre_check = rest_call(session, {net::http::Method::Post, pre_check_url, body}, headers)) {
    core::write_stderr_line(pre_check_line(pre_check->body));
  } else {
    core::write_stderr_line(fmt::format("[order] pre-check failed (continuing): {}", failure_text(pre_check.error())));
  }

  const std::string order_url = session.url("/api/orders/single");
  core::write_stderr_line(fmt::format("[order] POST {} (order)", order_url));
  return order_answer(rest_call(session, {net::http::Method::Post, order_url, body}, headers), "Order");
}

core::BrokerResult<std::string> DxTradeBroker::cancel_order(std::string_view account_id,
                                                            std::string_view order_chain_id) {
  const RestSession session = rest_session();
  const std::string url = session.url(fmt::format("/api/orders/cancel?accountId={}&orderChainId={}",
                                                  encode_query_value(account_id), encode_query_value(order_chain_id)));
  return order_answer(rest_call(session, {net::http::Method::Delete, url}), "Order cancel");
}

core::BrokerResult<std::string> DxTradeBroker::close_position(std::string_view position_code, std::string_view symbol) {
  ClosePositionRequest request;
  request.positionKey.accountId = current_account_id();
  request.positionKey.positionCode = std::string(position_code);
  request.positionKey.symbol = std::string(symbol);
  request.requestId = gwt_request_id(random_uuid_v4());

  const RestSession session = rest_session();
  return order_answer(
      rest_call(session, {net::http::Method::Post, session.url("/api/positions/close"), to_json_text(request)}),
      "Position close");
}

}  // namespace orvane::dxtrade
