/*
 * Checks how one REST call travels to the fake server and back: the session's tokens and the jar's
 * cookies go out as headers, and the answer's cookies come back into the jar if the call asks for
 * that. rest_send hands back an answer of any tested status, while rest_call turns an error status
 * or a missing answer into an HTTP error. The tests share the fixture's agent, jar and server.
 */
#include "rest_call.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "session_fixture.hpp"

namespace orvane::dxtrade::testing {
namespace {

using ::testing::StartsWith;

class RestCallTest : public DxSessionTest {
 protected:
  // The agent reads SSL_CERT_FILE when it is built, so after the fixture has set it.
  void SetUp() override {
    DxSessionTest::SetUp();
    agent.emplace(make_agent(fast_timings().request_timeout));
  }
  // Dereferences agent, so it can be called only after SetUp. The session works on the fixture's
  // own jar, which is how the tests see merged cookies.
  RestSession session() { return {*agent, jar, base, "csrf-1", "track-1"}; }
  CookieMap jar_contents() {
    std::lock_guard lock(jar.mutex);
    return jar.cookies;
  }

  std::optional<net::http::Agent> agent;
  CookieJar jar;
  // Kept as a copy, so the address is still at hand once a test has stopped the server.
  std::string base = server.base_url();
};

TEST_F(RestCallTest, AnswerCookiesReachTheJarOnlyWhenAskedForErrorAnswersToo) {
  struct Case {
    int status;
    AnswerCookies cookies;
    bool merged;
  };
  const std::vector<Case> cases{
      {200, AnswerCookies::Merge, true},
      {500, AnswerCookies::Merge, true},
      {200, AnswerCookies::Ignore, false},
      {404, AnswerCookies::Ignore, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    {
      // The block releases the lock before the call and before jar_contents() takes the same
      // mutex.
      std::lock_guard lock(jar.mutex);
      // Reset for each case; otherwise the LB cookie merged by one case would show up in the next.
      jar.cookies = {{"SID", "old"}};
    }
    server.on("POST", "/api/x", [&](const kit::RecordedRequest&) {
      return kit::Reply::text(c.status, "body").set_cookie("SID=new; Path=/").set_cookie("LB=2");
    });
    const auto sent = rest_send(session(), {net::http::Method::Post, session().url("/api/x"), "{}", c.cookies});
    ASSERT_TRUE(sent) << sent.error().message;
    EXPECT_EQ(sent->status, c.status);
    // Merging replaces SID by name and adds LB.
    const CookieMap expected = c.merged ? CookieMap{{"SID", "new"}, {"LB", "2"}} : CookieMap{{"SID", "old"}};
    EXPECT_EQ(jar_contents(), expected);
  }
}

TEST_F(RestCallTest, TheRequestCarriesTheRestSetWithTheJarAsItIsThen) {
  {
    std::lock_guard lock(jar.mutex);
    jar.cookies = {{"SID", "s1"}};
  }
  server.on("PUT", "/api/y", [](const kit::RecordedRequest&) { return kit::Reply::text(200, "ok"); });
  const auto answer = rest_call(session(), {net::http::Method::Put, session().url("/api/y?a=1"), "[1]"});
  ASSERT_TRUE(answer) << answer.error().to_string();
  EXPECT_EQ(answer->body, "ok");

  const auto seen = server.requests_to("/api/y");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].target, "/api/y?a=1");
  EXPECT_EQ(seen[0].body, "[1]");
  std::vector<std::string> expected_names;
  // Built with empty values, as just the names and their order are compared.
  for (const auto& h : header_set(HeaderSet::Rest, {})) expected_names.push_back(h.name);
  EXPECT_EQ(sent_header_names(seen[0]), expected_names);
  EXPECT_EQ(seen[0].header("Cookie"), "SID=s1");
  EXPECT_EQ(seen[0].header("X-CSRF-Token"), "csrf-1");
  EXPECT_EQ(seen[0].header("X-Atmosphere-tracking-id"), "track-1");
}

TEST_F(RestCallTest, AnErrorStatusAndNoAnswerAreHttpErrors) {
  server.on("GET", "/api/missing", [](const kit::RecordedRequest&) { return kit::Reply::text(404, "no such"); });
  const auto status = rest_call(session(), {net::http::Method::Get, session().url("/api/missing?q=1")});
  ASSERT_FALSE(status);
  // The message keeps the query string and ends with the answer's body.
  EXPECT_EQ(status.error().to_string(), "HTTP error: HTTP 404 from " + base + "/api/missing?q=1: no such");

  server.stop();
  const auto refused = rest_call(session(), {net::http::Method::Get, session().url("/api/missing")});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<core::CoreError::Http>());
  // Just the prefix is compared, since the rest depends on how the connection failed.
  EXPECT_THAT(refused.error().to_string(), StartsWith("HTTP error: "));
}

}  // namespace
}  // namespace orvane::dxtrade::testing
