/*
 * Checks the login helpers one at a time, without a server: merging Set-Cookie headers into a jar,
 * writing the jar as one header, finding the page's CSRF token, encoding a query value and
 * building the header sets. Inputs and expected values stand side by side in tables where a rule
 * has several edge cases.
 */
#include "dxtrade/auth.hpp"

#include <gtest/gtest.h>

#include "debug_capture.hpp"

namespace orvane::dxtrade::testing {
namespace {

TEST(CookieJar, SetCookieHeadersMergeByName) {
  struct Case {
    std::vector<std::string> set_cookies;
    CookieMap expected;
  };
  // The text before the first ';' counts, cut at its first '=' and trimmed: "A=b=c" gives A the
  // value "b=c". No '=' gives no cookie, while "A=" gives an empty one.
  const std::vector<Case> cases{
      {{"SID=abc; Path=/; HttpOnly"}, {{"SID", "abc"}}},
      {{"  SID  =  abc  ; Secure"}, {{"SID", "abc"}}},
      {{"A=b=c"}, {{"A", "b=c"}}},
      {{"no-equals-sign; Path=/"}, {}},
      {{"A="}, {{"A", ""}}},
      {{"A=1", "A=2"}, {{"A", "2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set_cookies.front());
    // The jar starts with a cookie the server does not mention, and the headers with one that is
    // no cookie; neither may change the outcome.
    CookieMap jar{{"KEEP", "k"}};
    std::vector<net::http::Header> headers{{"Content-Type", "text/html"}};
    for (const auto& v : c.set_cookies) headers.push_back({"set-cookie", v});
    merge_set_cookies(jar, headers);
    CookieMap expected = c.expected;
    expected["KEEP"] = "k";
    EXPECT_EQ(jar, expected);
  }
}

TEST(CookieJar, TheCookieValueAndTheKeyLineShowNamesOnly) {
  EXPECT_EQ(cookie_header({}), "");
  const CookieMap one{{"SID", "secret-value"}};
  EXPECT_EQ(cookie_header(one), "SID=secret-value");
  const auto two = cookie_header({{"A", "1"}, {"B", "2"}});
  // The jar promises no order, so both orders pass.
  EXPECT_TRUE(two == "A=1; B=2" || two == "B=2; A=1") << two;

  DebugLines debug(false);
  log_cookie_keys({});
  log_cookie_keys(one);
  // len counts the whole header value: "SID=secret-value" is 3 + 1 + 12 = 16 characters.
  EXPECT_EQ(debug.messages(),
            (std::vector<std::string>{"[sls] Cookie keys: [] (len=0)", R"([sls] Cookie keys: ["SID"] (len=16))"}));
}

TEST(LoginPage, TheCsrfTokenIsTheContentOfTheFirstCsrfTag) {
  struct Case {
    const char* page;
    const char* token;
  };
  // The content must follow the name within the tag, so "before" is passed over for "after". A
  // missing or unterminated value gives an empty token, not an error.
  const std::vector<Case> cases{
      {R"(<meta name="csrf" content="t-1"><meta name="csrf" content="t-2">)", "t-1"},
      {R"(<meta content="before" name="csrf" x="1" content="after">)", "after"},
      {R"(<meta name="csrf-other" content="x">)", ""},
      {R"(<meta name="other" content="x">)", ""},
      {R"(<meta name="csrf">)", ""},
      {R"(<meta name="csrf" content="unterminated)", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(scrape_csrf_token(c.page), c.token) << c.page;
}

TEST(QueryValue, ReservedCharactersArePercentEncoded) {
  EXPECT_EQ(encode_query_value("ACC-1_a.b~"), "ACC-1_a.b~");
  // Encoding goes byte by byte: é is two bytes in UTF-8 and becomes %C3%A9. A space becomes %20,
  // not '+'.
  EXPECT_EQ(encode_query_value("a b&c=d/é"), "a%20b%26c%3Dd%2F%C3%A9");
}

TEST(HeaderSets, EachSetHasItsRowsAndValues) {
  const SessionHeaderValues v{.base_url = "https://h", .csrf_token = "", .tracking_id = "t", .cookie = ""};
  const auto rest = header_set(HeaderSet::Rest, v);
  // Rest is the fullest set. The account switch goes without the tracking id (15), and the login
  // request also without the CSRF token (14).
  ASSERT_EQ(rest.size(), 16u);
  EXPECT_EQ(header_set(HeaderSet::AccountSwitch, v).size(), 15u);
  EXPECT_EQ(header_set(HeaderSet::LoginRequest, v).size(), 14u);
  EXPECT_EQ(header_set(HeaderSet::LoginPage, v).size(), 11u);
  // An empty token and an empty jar are still sent, empty.
  EXPECT_EQ(rest[5], (net::http::Header{"X-CSRF-Token", ""}));
  EXPECT_EQ(rest[14], (net::http::Header{"Referer", "https://h/"}));
  EXPECT_EQ(rest[15], (net::http::Header{"Cookie", ""}));
  EXPECT_EQ(header_set(HeaderSet::SettingsFallback, v),
            (std::vector<net::http::Header>{
                {"Content-Type", "application/json; charset=UTF-8"}, {"X-CSRF-Token", ""}, {"Cookie", ""}}));
}

}  // namespace
}  // namespace orvane::dxtrade::testing
