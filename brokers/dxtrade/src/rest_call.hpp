#pragma once
// One REST request of a connected broker: the browser's REST header set with the jar's Cookie as it is at that
// moment, one send, and the answer's cookies taken into the jar when the call is one whose answers carry the
// session forward (error answers too, since the server may set them there as well).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/state/core_error.hpp"
#include "dxtrade/auth.hpp"
#include "net/http/agent.hpp"
#include "net/http/message.hpp"
#include "runtime/result.hpp"

namespace orvane::dxtrade {

// What of the broker a REST call uses; every field is fixed after connect except the jar's contents.
struct RestSession {
  const net::http::Agent& agent;
  CookieJar& jar;
  std::string_view base_url;
  std::string_view csrf_token;
  std::string_view tracking_id;

  // "{base_url}{path_and_query}"; the caller has percent-encoded every query value.
  std::string url(std::string_view path_and_query) const;
  // The REST header set; the jar is locked only while its Cookie value is built.
  std::vector<net::http::Header> headers() const;
};

// Most answers' cookies are left alone: the reader thread's refresh keeps the session alive.
enum class AnswerCookies { Ignore, Merge };

struct RestRequest {
  net::http::Method method = net::http::Method::Get;
  std::string url;
  std::string body;
  AnswerCookies cookies = AnswerCookies::Ignore;
  bool changes_nothing = false;  // a POST the server only answers: it may be sent again (net::http::Request)
};

// The answer whatever its status, or the failure to get one. With AnswerCookies::Merge the answer's Set-Cookie
// headers are in the jar before this returns.
runtime::Result<net::http::Answer, net::http::TransportError> rest_send(const RestSession& session,
                                                                        const RestRequest& request);
// The same with a header list built earlier, for calls that must carry exactly the same headers.
runtime::Result<net::http::Answer, net::http::TransportError> rest_send(const RestSession& session,
                                                                        const RestRequest& request,
                                                                        std::vector<net::http::Header> headers);

// An answer of 400 or more, like no answer at all, is a CoreError::Http with the text of http_error_text.
runtime::Result<net::http::Answer, core::CoreError> rest_call(const RestSession& session, const RestRequest& request);
runtime::Result<net::http::Answer, core::CoreError> rest_call(const RestSession& session, const RestRequest& request,
                                                              std::vector<net::http::Header> headers);

// The reason of a call that a success answer says has failed: a JSON body whose top-level "status" is exactly
// "FAILED" or "ERROR". The reason is its top-level "message" (its beginning, when long) when that is a string,
// "unknown error" otherwise.
// Any other body (not JSON, no "status", another status) says nothing.
std::optional<std::string> failed_call_reason(std::string_view body);

}  // namespace orvane::dxtrade
