// Issuing, accepting and declining short locates. The offers and every change of a request arrive on the push
// channel; these calls only start a step and say whether the server took it. Unlike the other REST calls they
// keep the cookies of every answer, error answers included, and they read a refusal out of a success status.
// Their lines are written whatever the debug switch: a locate that went wrong must be traceable afterwards.
#include <fmt/format.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/state/debug_log.hpp"
#include "dxtrade/dxtrade_broker.hpp"
#include "request_failure.hpp"
#include "runtime/json/parse_json.hpp"
#include "runtime/text/excerpt.hpp"
#include "rest_call.hpp"
#include "ws_debug_lines.hpp"

namespace orvane::dxtrade {

namespace {

using SendResult = runtime::Result<net::http::Answer, net::http::TransportError>;

std::string first_500(std::string_view body) {
  return detail::first_chars(body, 500);
}

// Nothing for a body that is not JSON or nests too deep to read; duplicated keys keep their last value, as
// anywhere in a peer's body.
nlohmann::json parsed_body(std::string_view body) {
  auto parsed = runtime::json::parse_json(body);
  return parsed ? std::move(*parsed) : nlohmann::json();
}

std::optional<std::string> string_member(const nlohmann::json& body, const char* key) {
  if (!body.is_object()) return std::nullopt;
  const auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// What can be read of a call that failed: the body of an error answer, nothing when no answer came.
std::string short_locate_error_body(const SendResult& answer) {
  if (!answer) {
    core::debug_log_line(fmt::format("[sls] Non-HTTP error (connection/timeout): {}", answer.error().message));
    return {};
  }
  // The answer's cookies are already in the jar: the call merges them for every answer it gets.
  core::debug_log_line(fmt::format("[sls] HTTP {} response body: {}", answer->status, first_500(answer->body)));
  return answer->body;
}

// The server's own wording of a refusal in an error answer, which the user reads instead of the status.
std::optional<std::string> short_locate_rejection(std::string_view body) {
  const auto json = parsed_body(body);
  for (const char* key : {"message", "error"}) {
    if (auto text = string_member(json, key); text && !text->empty()) return "REJECTED: " + runtime::text::excerpt(*text);
  }
  return std::nullopt;
}

// POST "/api/shortlocate/{action}?accountId=…&{rest}"; `rest` holds its values encoded already.
core::BrokerResult<void> locate_call(const RestSession& session, std::string_view action, std::string_view account_id,
                                     std::string_view rest) {
  const auto url =
      session.url(fmt::format("/api/shortlocate/{}?accountId={}&{}", action, encode_query_value(account_id), rest));
  core::debug_log_line(fmt::format("[sls] POST {} ({})", url, action));
  {
    std::lock_guard lock(session.jar.mutex);
    log_cookie_keys(session.jar.cookies);
  }
  const bool issue = action == "issue";
  const auto answer =
      rest_send(session, {.method = net::http::Method::Post, .url = url, .cookies = AnswerCookies::Merge});

  if (answer && is_success(*answer)) {
    if (const auto cookies = answer->header_values("Set-Cookie").size(); issue && cookies > 0) {
      core::debug_log_line(fmt::format("[sls] issue Set-Cookie received: {} cookies updated", cookies));
    }
    core::debug_log_line(fmt::format("[sls] {} response ({}): {}", action, answer->status, first_500(answer->body)));
    if (auto reason = failed_call_reason(answer->body)) {
      if (issue) core::debug_log_line(fmt::format("[sls] issue REJECTED by server: {}", *reason));
      return runtime::unexpected(core::CoreError::http(fmt::format("Short locate {} rejected: {}", action, *reason)));
    }
    return {};
  }

  const auto description = answer ? failure_description(*answer) : failure_description(answer.error());
  const auto body = short_locate_error_body(answer);
  core::debug_log_line(fmt::format("[sls] {} FAILED: {} body={}", action, description, first_500(body)));
  if (auto rejected = short_locate_rejection(body)) return runtime::unexpected(core::CoreError::http(*rejected));
  return runtime::unexpected(core::CoreError::http(fmt::format("Short locate {} failed: {}", action, description)));
}

}  // namespace

core::BrokerResult<void> DxTradeBroker::request_short_locate(std::string_view symbol, std::int64_t quantity,
                                                             std::string_view /*destination*/) {
  auto account = parts_.current_account->for_request();
  if (!account) return runtime::unexpected(std::move(account).error());
  // The desk picked in the panel does not go out: the issue request names only account, symbol and quantity.
  return locate_call(rest_session(), "issue", account->value_or(""),
                     fmt::format("symbol={}&quantity={}", encode_query_value(symbol), quantity));
}

core::BrokerResult<void> DxTradeBroker::accept_short_locate(std::string_view locate_id) {
  auto account = parts_.current_account->for_request();
  if (!account) return runtime::unexpected(std::move(account).error());
  return locate_call(rest_session(), "accept", account->value_or(""),
                     "shortLocateOrderId=" + encode_query_value(locate_id));
}

core::BrokerResult<void> DxTradeBroker::decline_short_locate(std::string_view locate_id) {
  auto account = parts_.current_account->for_request();
  if (!account) return runtime::unexpected(std::move(account).error());
  return locate_call(rest_session(), "decline", account->value_or(""), "locateId=" + encode_query_value(locate_id));
}

}  // namespace orvane::dxtrade
