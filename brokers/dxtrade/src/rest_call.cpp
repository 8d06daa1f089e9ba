/*
 * Sends a broker's REST requests and sorts out their results. rest_send does the exchange with the
 * session's agent; rest_call goes through it and turns an error status into a CoreError. Calls
 * without a header list build one from the session first, with the cookies the jar holds then.
 * failed_call_reason stands apart: rest_call does not look into the body, so a caller that needs
 * to know whether a success answer reports a failure asks for it separately.
 */
#include "rest_call.hpp"

#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/json/strict_reader.hpp"
#include "runtime/text/excerpt.hpp"

namespace orvane::dxtrade {

std::string RestSession::url(std::string_view path_and_query) const {
  std::string out(base_url);
  out += path_and_query;
  return out;
}

std::vector<net::http::Header> RestSession::headers() const {
  std::string cookie;
  {
    // The same mutex guards the merge in rest_send, so the cookies cannot change while they are
    // being read.
    std::lock_guard lock(jar.mutex);
    cookie = cookie_header(jar.cookies);
  }
  return header_set(HeaderSet::Rest,
                    {.base_url = base_url, .csrf_token = csrf_token, .tracking_id = tracking_id, .cookie = cookie});
}

runtime::Result<net::http::Answer, net::http::TransportError> rest_send(const RestSession& session,
                                                                        const RestRequest& request) {
  return rest_send(session, request, session.headers());
}

runtime::Result<net::http::Answer, net::http::TransportError> rest_send(const RestSession& session,
                                                                        const RestRequest& request,
                                                                        std::vector<net::http::Header> headers) {
  auto answer =
      session.agent.send({request.method, request.url, std::move(headers), request.body, request.changes_nothing});
  // The jar is not locked during the send, so a slow server does not hold up other users of the
  // jar. Without an answer the jar stays as it was.
  if (answer && request.cookies == AnswerCookies::Merge) {
    std::lock_guard lock(session.jar.mutex);
    merge_set_cookies(session.jar.cookies, answer->headers);
  }
  return answer;
}

runtime::Result<net::http::Answer, core::CoreError> rest_call(const RestSession& session, const RestRequest& request) {
  return rest_call(session, request, session.headers());
}

runtime::Result<net::http::Answer, core::CoreError> rest_call(const RestSession& session, const RestRequest& request,
                                                              std::vector<net::http::Header> headers) {
  auto answer = rest_send(session, request, std::move(headers));
  if (!answer) return runtime::unexpected(http_error_text(answer.error()));
  // By now rest_send has done any merging, so turning the answer into an error loses no cookies.
  if (answer->status >= 400) return runtime::unexpected(http_error_text(*answer));
  return std::move(*answer);
}

std::optional<std::string> failed_call_reason(std::string_view body) {
  // The server's answers are not ours to judge strictly: a repeated key is read the way the server wrote it last.
  const auto parsed = core::json::parse_strict(body, {.reject_duplicate_keys = false});
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto status = parsed->find("status");
  // A numeric status such as 200 says nothing here, and get_ref below needs a string.
  if (status == parsed->end() || !status->is_string()) return std::nullopt;
  const auto& text = status->get_ref<const std::string&>();
  // The match is case-sensitive: "failed" does not count as a failure.
  if (text != "FAILED" && text != "ERROR") return std::nullopt;
  const auto message = parsed->find("message");
  if (message != parsed->end() && message->is_string()) {
    return runtime::text::excerpt(message->get_ref<const std::string&>());
  }
  return std::string("unknown error");
}

}  // namespace orvane::dxtrade
