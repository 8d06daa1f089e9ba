// Issuing, accepting and declining short locates against the fake server: the requests, how each kind of answer
// is read (a refusal inside a success status included), the lines written whatever the debug switch, and the
// cookies every answer brings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "debug_capture.hpp"
#include "rest_broker_fixture.hpp"

namespace orvane::dxtrade::testing {
namespace {

using ::testing::Contains;
using ::testing::Not;
using ::testing::StartsWith;

using DxShortLocateTest = DxRestTest;

// Selects the broker call a table row drives. take and path_of each switch on it, and the first
// test picks the target and the log word with nested conditionals whose last branch stands for
// Decline, so a further step has to be added in all of these places.
enum class Step { Issue, Accept, Decline };

// Runs the step with fixed arguments. The targets built in the first test spell out the same
// values (AAPL, 100, 5001), so the two must change together. LOCATE1 is passed too, but the
// expected URL has no parameter for it.
core::BrokerResult<void> take(DxTradeBroker& broker, Step step) {
  switch (step) {
    case Step::Issue:
      return broker.request_short_locate("AAPL", 100, "LOCATE1");
    case Step::Accept:
      return broker.accept_short_locate("5001");
    case Step::Decline:
      return broker.decline_short_locate("5001");
  }
  return {};
}

// Gives the bare path, which is what the server's handler is registered under. The query string is
// left out here and is part of the expected target instead.
std::string path_of(Step step) {
  switch (step) {
    case Step::Issue:
      return "/api/shortlocate/issue";
    case Step::Accept:
      return "/api/shortlocate/accept";
    case Step::Decline:
      return "/api/shortlocate/decline";
  }
  return {};
}

// Replaces every occurrence from left to right. The search resumes behind the inserted value, so a
// value that itself contains the placeholder is not expanded again and the loop ends. The
// placeholder must not be empty, since an empty text is found at every position.
std::string replaced(std::string text, std::string_view placeholder, std::string_view value) {
  for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
  return text;
}

// Each row runs one step on a new broker and checks three things: whether the step counts as
// taken, the exact error text with its kind, and the full list of log lines in order.
TEST_F(DxShortLocateTest, EachAnswerTellsWhetherTheStepWasTaken) {
  struct Case {
    const char* name;
    Step step;
    int status;  // 0: the connection is refused
    std::string body;
    // {url}: the request's URL, {body}: the answer's body, {desc}: the failure's description (for a refused
    // connection the HTTP client's own, read back from the error). nullopt: the step was taken.
    std::optional<std::string> error;
    std::vector<std::string> lines;  // after the POST and cookie-key lines
  };
  // The page has 6 + 700 + 7 = 713 characters. The log line is expected to stop after 500 of them,
  // that is, after the opening tag and 494 of the x's.
  const std::string long_page = "<html>" + std::string(700, 'x') + "</html>";
  // In a success status only the exact words FAILED and ERROR refuse the step; PENDING, lower
  // case, an empty body and HTML all count as taken. The extra REJECTED line is expected only
  // where the refusal carries a text message. In an error status a non-empty message wins over
  // error, and with neither the text falls back to the status and the URL.
  const std::vector<Case> cases{
      {"issue refused in a 200",
       Step::Issue,
       200,
       R"({"message":"No shares available","status":"FAILED"})",
       "HTTP error: Short locate issue rejected: No shares available",
       {"[sls] issue response (200): {body}", "[sls] issue REJECTED by server: No shares available"}},
      {"accept ERROR without a message",
       Step::Accept,
       200,
       R"({"status":"ERROR"})",
       "HTTP error: Short locate accept rejected: unknown error",
       {"[sls] accept response (200): {body}"}},
      {"decline FAILED with a message that is not text",
       Step::Decline,
       201,
       R"({"status":"FAILED","message":42})",
       "HTTP error: Short locate decline rejected: unknown error",
       {"[sls] decline response (201): {body}"}},
      {"PENDING",
       Step::Issue,
       200,
       R"({"status":"PENDING","orderId":5001})",
       std::nullopt,
       {"[sls] issue response (200): {body}"}},
      {"status in lower case",
       Step::Issue,
       200,
       R"({"status":"failed","message":"x"})",
       std::nullopt,
       {"[sls] issue response (200): {body}"}},
      {"empty body", Step::Accept, 200, "", std::nullopt, {"[sls] accept response (200): "}},
      {"an HTML page, shown cut",
       Step::Decline,
       200,
       long_page,
       std::nullopt,
       {"[sls] decline response (200): " + long_page.substr(0, 500)}},
      {"400 with an error",
       Step::Issue,
       400,
       R"({"error":"Symbol not shortable"})",
       "HTTP error: REJECTED: Symbol not shortable",
       {"[sls] HTTP 400 response body: {body}", "[sls] issue FAILED: HTTP 400 from {url} body={body}"}},
      {"400 with an empty message and an error",
       Step::Accept,
       400,
       R"({"error":"Offer expired","message":""})",
       "HTTP error: REJECTED: Offer expired",
       {"[sls] HTTP 400 response body: {body}", "[sls] accept FAILED: HTTP 400 from {url} body={body}"}},
      {"400 with both",
       Step::Decline,
       409,
       R"({"error":"E","message":"Already declined"})",
       "HTTP error: REJECTED: Already declined",
       {"[sls] HTTP 409 response body: {body}", "[sls] decline FAILED: HTTP 409 from {url} body={body}"}},
      {"400 with nothing to show",
       Step::Accept,
       400,
       R"({"message":""})",
       "HTTP error: Short locate accept failed: HTTP 400 from {url}",
       {"[sls] HTTP 400 response body: {body}", "[sls] accept FAILED: HTTP 400 from {url} body={body}"}},
      {"500 text",
       Step::Decline,
       500,
       "Internal Server Error",
       "HTTP error: Short locate decline failed: HTTP 500 from {url}",
       {"[sls] HTTP 500 response body: {body}", "[sls] decline FAILED: HTTP 500 from {url} body={body}"}},
      {"refused connection",
       Step::Issue,
       0,
       "",
       "HTTP error: Short locate issue failed: {desc}",
       {"[sls] Non-HTTP error (connection/timeout): {desc}", "[sls] issue FAILED: {desc} body="}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Registered again for each row because several rows share a path but need different answers.
    // The lambda holds c by reference, which is enough because the request is made within the same
    // pass of the loop.
    server.on("POST", path_of(c.step), [&](auto&) { return kit::Reply::text(c.status, c.body); });
    const auto base = c.status == 0 ? refusing_base_url() : server.base_url();
    auto broker = make_broker("D1", base);
    DebugLines debug(false);  // written whatever the switch
    const auto taken = take(*broker, c.step);

    // Accept and decline name the same id differently: shortLocateOrderId for one, locateId for
    // the other. A mix-up would show here and in the POST log line, which contains the whole URL.
    const std::string target = c.step == Step::Issue    ? "/api/shortlocate/issue?accountId=D1&symbol=AAPL&quantity=100"
                               : c.step == Step::Accept ? "/api/shortlocate/accept?accountId=D1&shortLocateOrderId=5001"
                                                        : "/api/shortlocate/decline?accountId=D1&locateId=5001";
    const std::string url = base + target;
    std::string desc;
    // The wording of a refused connection is the HTTP client's, so it is cut from the error behind
    // the known prefix. The error comparison further down then holds by construction; the real
    // check is that both log lines carry the same description. The prefix names the issue step, so
    // a refused row for another step would need its own.
    if (c.status == 0 && !taken) {
      const std::string prefix = "HTTP error: Short locate issue failed: ";
      ASSERT_THAT(taken.error().to_string(), StartsWith(prefix));
      desc = taken.error().to_string().substr(prefix.size());
      EXPECT_FALSE(desc.empty());
    }
    // Fills {url} first, then {body}, then {desc}, so a later placeholder would also be expanded
    // inside text inserted earlier; no body in the table contains one. The body is cut to 500
    // characters, as in the log, which changes nothing for the short ones.
    const auto fill = [&](const std::string& text) {
      return replaced(replaced(replaced(text, "{url}", url), "{body}", c.body.substr(0, 500)), "{desc}", desc);
    };

    // The assertion must come before error() is read, because there is an error to read only when
    // the step failed.
    if (c.error) {
      ASSERT_FALSE(taken);
      EXPECT_TRUE(taken.error().is<core::CoreError::Http>());
      EXPECT_EQ(taken.error().to_string(), fill(*c.error));
    } else {
      EXPECT_TRUE(taken) << taken.error().to_string();
    }
    // These two lines lead in every row, even when the connection is refused, so they are written
    // before the outcome is known. The length 18 is that of the header value DXTSESSION=login-0:
    // 10 + 1 + 7. The cookie's value itself stays out of the log.
    std::vector<std::string> expected{fill("[sls] POST {url} (") +
                                          (c.step == Step::Issue    ? "issue"
                                           : c.step == Step::Accept ? "accept"
                                                                    : "decline") +
                                          ")",
                                      R"([sls] Cookie keys: ["DXTSESSION"] (len=18))"};
    for (const auto& line : c.lines) expected.push_back(fill(line));
    // Compares the whole list, so a missing, reordered or additional log line fails the row.
    EXPECT_EQ(debug.messages(), expected);
  }
}

// Each value has to stay one query parameter: a raw & would start another one and a raw # would
// end the query. A space becomes %20, not a plus sign, while a real plus becomes %2B. The third
// argument, DESK&X, appears in neither the target nor the body.
TEST_F(DxShortLocateTest, TheRequestsCarryTheirValuesEncoded) {
  server.on("POST", "/api/shortlocate/issue", [](auto&) { return kit::Reply::text(200, "{}"); });
  server.on("POST", "/api/shortlocate/accept", [](auto&) { return kit::Reply::text(200, "{}"); });
  server.on("POST", "/api/shortlocate/decline", [](auto&) { return kit::Reply::text(200, "{}"); });

  auto broker = make_broker("P 1");
  ASSERT_TRUE(broker->request_short_locate("A&B C", 250, "DESK&X"));
  ASSERT_TRUE(broker->accept_short_locate("5/0+1 2"));
  // Without an account the parameter is still sent, with an empty value: accountId=&locateId=...
  auto no_account = make_broker(std::nullopt);
  ASSERT_TRUE(no_account->decline_short_locate("#7?"));

  const auto issue = only_request_to("/api/shortlocate/issue");
  EXPECT_EQ(issue.target, "/api/shortlocate/issue?accountId=P%201&symbol=A%26B%20C&quantity=250");
  EXPECT_EQ(only_request_to("/api/shortlocate/accept").target,
            "/api/shortlocate/accept?accountId=P%201&shortLocateOrderId=5%2F0%2B1%202");
  EXPECT_EQ(only_request_to("/api/shortlocate/decline").target, "/api/shortlocate/decline?accountId=&locateId=%237%3F");
  // Holds for the requests of both brokers: everything travels in the query, so the POST body is
  // empty, and the set of header names is compared as a whole.
  for (const auto& r : server.requests()) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(sent_header_names(r), rest_header_names());
    EXPECT_EQ(r.header("X-CSRF-Token"), "csrf-0");
    EXPECT_EQ(r.header("X-Atmosphere-tracking-id"), kRestTracking);
  }
}

// The three calls share one broker and run in a fixed order, because each answer replaces the
// session cookie that the next request must send.
TEST_F(DxShortLocateTest, EveryAnswersCookiesReachTheJar) {
  server.on("POST", "/api/shortlocate/issue", [](auto&) {
    return kit::Reply::text(200, R"({"status":"PENDING"})")
        .set_cookie("DXTSESSION=after-issue; Path=/; HttpOnly")
        .set_cookie("LOCATE=l-1; Path=/api");
  });
  server.on("POST", "/api/shortlocate/accept",
            [](auto&) { return kit::Reply::text(200, "{}").set_cookie("DXTSESSION=after-accept"); });
  server.on("POST", "/api/shortlocate/decline", [](auto&) {
    return kit::Reply::text(400, R"({"error":"Unknown locate"})").set_cookie("DXTSESSION=after-decline");
  });
  auto broker = make_broker();
  DebugLines debug(false);

  ASSERT_TRUE(broker->request_short_locate("AAPL", 100, "LOCATE1"));
  // The login's session value is overwritten and LOCATE is added beside it. Attributes such as
  // Path and HttpOnly are not part of the stored values.
  EXPECT_EQ(cookies(), (CookieMap{{"DXTSESSION", "after-issue"}, {"LOCATE", "l-1"}}));
  EXPECT_THAT(debug.messages(), Contains("[sls] issue Set-Cookie received: 2 cookies updated"));

  ASSERT_TRUE(broker->accept_short_locate("5001"));
  EXPECT_EQ(cookies().at("DXTSESSION"), "after-accept");
  // The accept answer's cookie is stored just the same, but no line reports it, unlike for the
  // issue step.
  EXPECT_THAT(debug.messages(), Not(Contains(StartsWith("[sls] accept Set-Cookie"))));

  // The answer is a 400, so the call fails, yet its cookie must still be kept.
  ASSERT_FALSE(broker->decline_short_locate("5001"));
  EXPECT_EQ(cookies().at("DXTSESSION"), "after-decline");

  // Each call sent what the one before it brought.
  const auto cookie_of = [&](const char* path) { return kit::RecordedRequest(only_request_to(path)).cookies; };
  using Cookies = std::vector<std::pair<std::string, std::string>>;
  // The first request is compared whole, since only the login cookie existed then. The later ones
  // are checked with Contains because the jar also holds LOCATE by that time. Decline is expected
  // to send after-accept: its own answer's cookie arrives only after the request has left.
  EXPECT_EQ(cookie_of("/api/shortlocate/issue"), (Cookies{{"DXTSESSION", "login-0"}}));
  EXPECT_THAT(cookie_of("/api/shortlocate/accept"),
              Contains(std::pair<std::string, std::string>{"DXTSESSION", "after-issue"}));
  EXPECT_THAT(cookie_of("/api/shortlocate/decline"),
              Contains(std::pair<std::string, std::string>{"DXTSESSION", "after-accept"}));
}

}  // namespace
}  // namespace orvane::dxtrade::testing
