#pragma once
// The login state of a DXtrade connection as the server's own browser front end keeps it: cookies in a jar of
// our own (never the HTTP client's), the CSRF token of the login page, and the browser's header sets.
//
// Cookie values, the password and the CSRF token never reach a log line; only cookie names do.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/state/core_error.hpp"
#include "net/http/agent.hpp"
#include "net/http/message.hpp"
#include "runtime/result.hpp"

namespace orvane::dxtrade {

inline constexpr std::string_view kBrowserUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/133.0.0.0 Safari/537.36";

// Name to value; attributes (domain, path, expiry, flags) are dropped on the way in.
using CookieMap = std::unordered_map<std::string, std::string>;

// Shared by the broker, its stream and the reader thread; lock `mutex` for every use of `cookies`.
struct CookieJar {
  std::mutex mutex;
  CookieMap cookies;
};

// The caller holds the jar's lock for these three.
// Every Set-Cookie of the answer, in order: the text before the first ";", split at the first "=", both
// sides trimmed; a later value replaces an earlier one, a header without "=" is skipped. Nothing is removed.
void merge_set_cookies(CookieMap& jar, const std::vector<net::http::Header>& answer_headers);
// "a=1; b=2" in the map's order; empty for an empty jar (the header is still sent, empty).
std::string cookie_header(const CookieMap& jar);
// Always written: "[sls] Cookie keys: [\"a\", \"b\"] (len=N)", N the Cookie value's length in bytes.
void log_cookie_keys(const CookieMap& jar);
// ["a", "b"]: names only, for the log lines that show what the jar holds.
std::string cookie_names_text(const CookieMap& jar);

// The browser header sets of the client, each a fixed list in a fixed order.
enum class HeaderSet { Rest, AccountSwitch, LoginRequest, LoginPage, SettingsFallback };

struct SessionHeaderValues {
  std::string_view base_url;
  std::string_view csrf_token;
  std::string_view tracking_id;
  std::string_view cookie;
};

std::vector<net::http::Header> header_set(HeaderSet set, const SessionHeaderValues& values);

// The agent every request of one connection goes through.
net::http::Agent make_agent(std::chrono::milliseconds request_timeout);

// A failed request as the user reads it: the HTTP client's own text for no answer, "HTTP {} from {}: {}" (status,
// final URL, the beginning of the body) for an error status.
core::CoreError http_error_text(const net::http::TransportError& error);
core::CoreError http_error_text(const net::http::Answer& answer);
// One request that counts an error status as a failure, with the text above.
runtime::Result<net::http::Answer, core::CoreError> send_checked(const net::http::Agent& agent,
                                                                 const net::http::Request& request);

// The server's answer to an account switch that it did answer.
struct SwitchAnswer {
  int status = 0;
  std::string url;  // of the answer, after redirects
  std::string body;
  bool refused() const { return status >= 400; }
  // The refusal as http_error_text words it.
  core::CoreError error_text() const;
};

// POST "/api/accounts/switch?accountId=…". The caller holds the jar's lock for the whole call, so no other
// request of the connection goes out half-way through a switch. An error status is logged to standard error
// and answered like any other answer (the server keeps the login; the caller decides what a refusal means);
// only a request without an answer fails, with CoreError::Http.
runtime::Result<SwitchAnswer, core::CoreError> post_account_switch(const net::http::Agent& agent,
                                                                   std::string_view base_url,
                                                                   std::string_view csrf_token,
                                                                   std::string_view account_id, CookieMap& jar);

// The content of the login page's csrf meta tag: after the first `name="csrf"`, the first `content="` up to
// the next quote. Empty when any of that is missing.
std::string scrape_csrf_token(std::string_view page);

// The login request's answer: nothing when it says the login succeeded ("/loginInfoTO/successful" is the
// boolean true), otherwise CoreError::Login "Login failed: {}" with the beginning of the answer indented, or
// CoreError::Io "Failed to read JSON: {}" for an answer that is not JSON or nests too deep to read.
runtime::Result<void, core::CoreError> read_login_answer(std::string_view body);

// Percent-encoding of one query value (RFC 3986 unreserved characters stay as they are).
std::string encode_query_value(std::string_view value);

}  // namespace orvane::dxtrade
