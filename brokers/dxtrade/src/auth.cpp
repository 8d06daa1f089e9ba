/*
 * Builds the HTTP requests of a session and reads what comes back from them. Set-Cookie lines of
 * an answer are merged into a cookie jar, the jar is joined into one Cookie text, and header_set
 * places that text with the CSRF token, tracking id and base URL into the row table of the wanted
 * request kind. The CSRF token is cut out of a page's HTML, and a login counts as done only when
 * the answer's JSON says so. Nothing here locks: a jar shared between threads must be guarded by
 * the caller.
 */
#include "dxtrade/auth.hpp"

#include <array>
#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json/pretty_excerpt.hpp"
#include "core/json/strict_reader.hpp"
#include "core/state/debug_log.hpp"
#include "core/state/debug_text.hpp"
#include "request_failure.hpp"
#include "runtime/text/excerpt.hpp"

namespace orvane::dxtrade {

namespace {

// The result points into the argument's characters, so it must be copied before they go away.
std::string_view trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// HTTP header names compare without regard to case, so "set-cookie" matches "Set-Cookie". The
// casts keep bytes above 127 from reaching tolower as negative values, which is undefined.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Which value a header of a set takes.
enum class Value { Fixed, Csrf, Tracking, BaseUrl, Referer, Cookie };

// The fixed text is read only for Value::Fixed; rows of the other kinds leave it empty and take
// their text from SessionHeaderValues.
struct HeaderRow {
  std::string_view name;
  Value value;
  std::string_view fixed;
};

// One list per set, in the order the browser sends them.
constexpr std::string_view kJson = "application/json; charset=UTF-8";
constexpr std::string_view kSecChUa = R"("Not(A:Brand";v="99", "Google Chrome";v="133", "Chromium";v="133")";

constexpr HeaderRow kContentType{"Content-Type", Value::Fixed, kJson};
constexpr HeaderRow kAcceptLanguage{"Accept-Language", Value::Fixed, "en-US,en;q=0.9"};
// The server may answer in any encoding listed here, so the HTTP client has to be able to decode
// each of them.
constexpr HeaderRow kAcceptEncoding{"Accept-Encoding", Value::Fixed, "gzip, deflate, br, zstd"};
constexpr HeaderRow kXhr{"X-Requested-With", Value::Fixed, "XMLHttpRequest"};
constexpr HeaderRow kCsrf{"X-CSRF-Token", Value::Csrf, {}};
constexpr HeaderRow kUa{"Sec-CH-UA", Value::Fixed, kSecChUa};
constexpr HeaderRow kUaMobile{"Sec-CH-UA-Mobile", Value::Fixed, "?0"};
constexpr HeaderRow kUaPlatform{"Sec-CH-UA-Platform", Value::Fixed, "\"Linux\""};
constexpr HeaderRow kCookie{"Cookie", Value::Cookie, {}};

// Serves Rest, AccountSwitch and LoginRequest alike: a row added here goes out with all three
// unless skip in header_set leaves it out.
constexpr std::array kRestRows{
    kContentType, HeaderRow{"Accept", Value::Fixed, "*/*"}, kAcceptLanguage, kAcceptEncoding, kXhr, kCsrf,
    HeaderRow{"X-Atmosphere-tracking-id", Value::Tracking, {}}, kUa, kUaMobile, kUaPlatform,
    HeaderRow{"Sec-Fetch-Dest", Value::Fixed, "empty"}, HeaderRow{"Sec-Fetch-Mode", Value::Fixed, "cors"},
    HeaderRow{"Sec-Fetch-Site", Value::Fixed, "same-origin"}, HeaderRow{"Origin", Value::BaseUrl, {}},
    HeaderRow{"Referer", Value::Referer, {}}, kCookie};

constexpr std::array kLoginPageRows{
    HeaderRow{"Accept", Value::Fixed,
              "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;q=0.8"},
    kAcceptLanguage, kAcceptEncoding, kUa, kUaMobile, kUaPlatform,
    HeaderRow{"Sec-Fetch-Dest", Value::Fixed, "document"}, HeaderRow{"Sec-Fetch-Mode", Value::Fixed, "navigate"},
    HeaderRow{"Sec-Fetch-Site", Value::Fixed, "none"}, HeaderRow{"Sec-Fetch-User", Value::Fixed, "?1"},
    HeaderRow{"Upgrade-Insecure-Requests", Value::Fixed, "1"}};

constexpr std::array kSettingsFallbackRows{kContentType, kCsrf, kCookie};

// An empty session value gives an empty text, not an error. Referer is the base URL plus "/", so
// the base URL is expected without a closing slash.
std::string value_of(const HeaderRow& row, const SessionHeaderValues& v) {
  switch (row.value) {
    case Value::Fixed: return std::string(row.fixed);
    case Value::Csrf: return std::string(v.csrf_token);
    case Value::Tracking: return std::string(v.tracking_id);
    case Value::BaseUrl: return std::string(v.base_url);
    case Value::Referer: return std::string(v.base_url) + "/";
    case Value::Cookie: return std::string(v.cookie);
  }
  return {};
}

}  // namespace

// "a=1; Path=/" stores "1" under "a". Attributes are dropped, and a later cookie of the same name
// replaces the earlier one; no entry is removed here.
void merge_set_cookies(CookieMap& jar, const std::vector<net::http::Header>& answer_headers) {
  for (const auto& h : answer_headers) {
    if (!same_name(h.name, "Set-Cookie")) continue;
    std::string_view pair = h.value;
    // Without a ';' find gives npos, and substr then keeps the whole value.
    pair = pair.substr(0, pair.find(';'));
    // Split at the first '=' only, since a value may hold more of them: "t=a=b" gives name "t" and
    // value "a=b".
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    jar[std::string(trim(pair.substr(0, eq)))] = std::string(trim(pair.substr(eq + 1)));
  }
}

// Entries a=1 and b=2 give "a=1; b=2"; an empty jar gives an empty text.
std::string cookie_header(const CookieMap& jar) {
  std::string out;
  for (const auto& [name, value] : jar) {
    if (!out.empty()) out += "; ";
    out += name;
    out += '=';
    out += value;
  }
  return out;
}

std::string cookie_names_text(const CookieMap& jar) {
  std::vector<std::string> names;
  names.reserve(jar.size());
  for (const auto& entry : jar) names.push_back(entry.first);
  return core::debug_text_list(names);
}

// Logs the names and the length of the joined header, 8 for "a=1; b=2", so that no cookie value
// reaches the log.
void log_cookie_keys(const CookieMap& jar) {
  core::debug_log_line(fmt::format("[sls] Cookie keys: {} (len={})", cookie_names_text(jar), cookie_header(jar).size()));
}

// A login request goes out without tracking id and CSRF token, an account switch without the
// tracking id only. A row that is kept is sent even when its value is empty.
std::vector<net::http::Header> header_set(HeaderSet set, const SessionHeaderValues& values) {
  const auto skip = [set](const HeaderRow& row) {
    switch (set) {
      case HeaderSet::Rest: return false;
      case HeaderSet::AccountSwitch: return row.value == Value::Tracking;
      case HeaderSet::LoginRequest: return row.value == Value::Tracking || row.value == Value::Csrf;
      default: return false;
    }
  };
  std::vector<net::http::Header> out;
  const auto add = [&](const auto& rows) {
    for (const auto& row : rows) {
      if (!skip(row)) out.push_back({std::string(row.name), value_of(row, values)});
    }
  };
  switch (set) {
    case HeaderSet::Rest:
    case HeaderSet::AccountSwitch:
    case HeaderSet::LoginRequest: add(kRestRows); break;
    case HeaderSet::LoginPage: add(kLoginPageRows); break;
    case HeaderSet::SettingsFallback: add(kSettingsFallbackRows); break;
  }
  return out;
}

net::http::Agent make_agent(std::chrono::milliseconds request_timeout) {
  return net::http::Agent({.timeout = request_timeout,
                           .connect_timeout = request_timeout,
                           .max_redirects = 5,
                           .user_agent = std::string(kBrowserUserAgent)});
}

core::CoreError http_error_text(const net::http::TransportError& error) {
  return core::CoreError::http(failure_description(error));
}

core::CoreError http_error_text(const net::http::Answer& answer) {
  return core::CoreError::http(fmt::format("{}: {}", failure_description(answer), runtime::text::excerpt(answer.body)));
}

// A transport failure and a status of 400 or more both become errors, so a caller that gets an
// answer need not check for those. Cookies of the answer are not merged here; that is left to the
// caller.
runtime::Result<net::http::Answer, core::CoreError> send_checked(const net::http::Agent& agent,
                                                                 const net::http::Request& request) {
  auto answer = agent.send(request);
  if (!answer) return runtime::unexpected(http_error_text(answer.error()));
  if (answer->status >= 400) return runtime::unexpected(http_error_text(*answer));
  return std::move(*answer);
}

// Rebuilt as an Answer so that a refused switch reads the same as a failure from send_checked.
core::CoreError SwitchAnswer::error_text() const {
  return http_error_text(net::http::Answer{.status = status, .body = body, .url = url});
}

// Fails only when no answer came; a refusal by the server is returned as a SwitchAnswer for the
// caller to test. The jar is both read and changed, so its lock must be held for the whole call.
runtime::Result<SwitchAnswer, core::CoreError> post_account_switch(const net::http::Agent& agent,
                                                                   std::string_view base_url,
                                                                   std::string_view csrf_token,
                                                                   std::string_view account_id, CookieMap& jar) {
  const std::string cookie = cookie_header(jar);
  net::http::Request request{
      net::http::Method::Post,
      fmt::format("{}/api/accounts/switch?accountId={}", base_url, encode_query_value(account_id)),
      header_set(HeaderSet::AccountSwitch, {.base_url = base_url, .csrf_token = csrf_token, .cookie = cookie}),
      ""};
  auto answer = agent.send(request);
  if (!answer) return runtime::unexpected(core::CoreError::http(answer.error().message));
  // Merged before the status is looked at, so cookies set by a refusing answer are kept too.
  merge_set_cookies(jar, answer->headers);
  if (answer->status >= 400) {
    core::write_stderr_line(
        fmt::format("[auth] switch_account got {} for account {}: {}", answer->status, account_id,
                    runtime::text::excerpt(answer->body)));
  }
  return SwitchAnswer{answer->status, answer->url, answer->body};
}

// Takes the first content value after name="csrf", so the attribute must follow the name and use
// double quotes: name="csrf" content="abc" gives "abc". Gives an empty text when a piece is
// missing.
std::string scrape_csrf_token(std::string_view page) {
  const auto tag = page.find(R"(name="csrf")");
  if (tag == std::string_view::npos) return {};
  constexpr std::string_view kContent = R"(content=")";
  const auto content = page.find(kContent, tag);
  if (content == std::string_view::npos) return {};
  const auto start = content + kContent.size();
  const auto end = page.find('"', start);
  if (end == std::string_view::npos) return {};
  return std::string(page.substr(start, end - start));
}

// Percent-encodes each byte outside letters, digits and "-._~", so "A 1+" becomes "A%201%2B" and a
// multi-byte character becomes one escape per byte.
std::string encode_query_value(std::string_view value) {
  std::string out;
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += fmt::format("%{:02X}", u);
    }
  }
  return out;
}

// An unreadable answer gives an Io error, a readable one that does not confirm the login gives a
// login error.
runtime::Result<void, core::CoreError> read_login_answer(std::string_view body) {
  // Read like every other answer: one nested deeper than any real one is refused before anything walks it, and a
  // refusal quotes only the beginning of what the server said.
  auto reply = core::json::parse_strict(body, {.reject_duplicate_keys = false});
  if (!reply) {
    return runtime::unexpected(
        core::CoreError(core::CoreError::Io{fmt::format("Failed to read JSON: {}", reply.error().message)}));
  }
  const nlohmann::json::json_pointer successful("/loginInfoTO/successful");
  // contains comes first because at throws on a missing path. Only the JSON boolean true passes;
  // the text "true" or the number 1 is a failed login.
  if (!reply->contains(successful) || reply->at(successful) != true) {
    return runtime::unexpected(
        core::CoreError::login(fmt::format("Login failed: {}", core::json::pretty_excerpt(*reply))));
  }
  return {};
}

}  // namespace orvane::dxtrade
