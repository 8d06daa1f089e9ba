#include "rest_call.hpp"

#include <mutex>
#include <utility>

namespace orvane::dxtrade {

std::string RestSession::url(std::string_view path_and_query) const {
  std::string out(base_url);
  out += path_and_query;
  return out;
}

std::vector<net::http::Header> RestSession::headers() const {
  std::string cookie;
  {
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
  auto answer = session.agent.send({request.method, request.url, std::move(headers), request.body});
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
  if (answer->status >= 400) return runtime::unexpected(http_error_text(*answer));
  return std::move(*answer);
}

}  // namespace orvane::dxtrade
