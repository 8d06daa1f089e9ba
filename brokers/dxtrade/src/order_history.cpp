// Asking the server for the orders of a period. The orders come back on the push channel, not in this answer,
// so the answer is not read and a failure costs only a debug line.
#include <fmt/format.h>

#include "dxtrade/dxtrade_broker.hpp"
#include "request_failure.hpp"
#include "rest_call.hpp"
#include "ws_debug_lines.hpp"

namespace orvane::dxtrade {

core::BrokerResult<void> DxTradeBroker::request_order_history(std::int64_t from_ms, std::int64_t to_ms) {
  const auto session = rest_session();
  const auto url = session.url(fmt::format("/api/orders/historyToOrders?from={}&to={}", from_ms, to_ms));
  detail::debug_line([&] { return fmt::format("[orders] POST {}", url); });
  const auto answer = rest_send(session, {.method = net::http::Method::Post, .url = url});
  detail::debug_line([&] {
    if (!answer) return fmt::format("[orders] historyToOrders failed: {}", failure_description(answer.error()));
    if (!is_success(*answer)) return fmt::format("[orders] historyToOrders failed: {}", failure_description(*answer));
    return std::string("[orders] historyToOrders request accepted");
  });
  return {};
}

}  // namespace orvane::dxtrade
