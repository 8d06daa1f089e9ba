// The quote, depth and time-and-sales subscriptions against the fake server: the bodies on the wire, the debug
// lines, and the failure each one that the server did not take returns.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "debug_capture.hpp"
#include "rest_broker_fixture.hpp"

namespace orvane::dxtrade::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using DxSubscriptionTest = DxRestTest;
using Symbols = std::vector<std::string>;

// Path and body of one request. The defaulted equality compares both members, so comparing two
// vectors of these checks the number of requests, their order and their exact text in one step.
struct Sent {
  std::string path;
  std::string body;
  bool operator==(const Sent&) const = default;
};

// Cuts the target at its first question mark, so "/api/marketdata?x=1" becomes "/api/marketdata".
// Without one, find returns npos and substr keeps the whole target.
std::string path_of(const std::string& target) {
  return target.substr(0, target.find('?'));
}

// Runs one broker call per row against a server of its own and compares what arrived with the
// row's list. A call that sends too much, too little or in another order fails on the vector
// comparison.
TEST_F(DxSubscriptionTest, EachSubscriptionPutsItsBody) {
  using Call = std::function<core::BrokerResult<void>(DxTradeBroker&)>;
  struct Case {
    const char* name;
    Call call;
    std::vector<Sent> sent;
  };
  // Bodies are compared as text, not as parsed JSON, so key order and spacing count too:
  // modelFilter comes before symbol, and symbolsToAdd before symbolsToRemove, with no blanks. An
  // empty list is still written as [].
  const std::vector<Case> cases{
      {"quotes: instruments, then market data",
       [](DxTradeBroker& b) {
         // The second symbol holds an ampersand and double quotes. The quotes must arrive escaped
         // in the JSON, the ampersand and the space as they are.
         return b.subscribe_quotes({"AAPL", "A&B \"C\""});
       },
       {{"/api/instruments/subscribeInstrumentSymbols", R"({"instruments":["AAPL","A&B \"C\""]})"},
        {"/api/marketdata", R"({"symbolsToAdd":["AAPL","A&B \"C\""],"symbolsToRemove":[]})"}}},
      {"depth: two entries per symbol, ORDER first",
       [](DxTradeBroker& b) { return b.subscribe_depth({"S"}, {}); },
       {{"/api/marketdepth",
         R"({"symbolsToAdd":[{"modelFilter":"ORDER","symbol":"S"},{"modelFilter":"COMPOSITE_REGIONAL","symbol":"S"}],)"
         R"("symbolsToRemove":[]})"}}},
      {"depth: the symbols' order kept",
       [](DxTradeBroker& b) {
         // Two symbols to add show that the entries are grouped by symbol: both filters of S, then
         // both of T, rather than all ORDER entries first. The symbol to remove is expanded into
         // the same pair.
         return b.subscribe_depth({"S", "T"}, {"U"});
       },
       {{"/api/marketdepth",
         R"({"symbolsToAdd":[{"modelFilter":"ORDER","symbol":"S"},{"modelFilter":"COMPOSITE_REGIONAL","symbol":"S"},)"
         R"({"modelFilter":"ORDER","symbol":"T"},{"modelFilter":"COMPOSITE_REGIONAL","symbol":"T"}],)"
         R"("symbolsToRemove":[{"modelFilter":"ORDER","symbol":"U"},{"modelFilter":"COMPOSITE_REGIONAL","symbol":"U"}]})"}}},
      {"depth: both lists empty still goes out",
       [](DxTradeBroker& b) { return b.subscribe_depth({}, {}); },
       {{"/api/marketdepth", R"({"symbolsToAdd":[],"symbolsToRemove":[]})"}}},
      {"time and sales: plain symbols",
       [](DxTradeBroker& b) {
         return b.subscribe_time_and_sales({"S", "T"}, {"U"});
       },
       {{"/api/timeandsale", R"({"symbolsToAdd":["S","T"],"symbolsToRemove":["U"]})"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for every row keeps its request log down to that row's calls. With a shared
    // one, the comparison at the end of the loop would also see the requests of earlier rows.
    FakeDxTradeServer fake(tls());
    // Handlers are registered just for the paths the row expects, each answering 200 so that the
    // call can succeed.
    for (const auto& sent : c.sent) {
      fake.on("PUT", sent.path, [](const kit::RecordedRequest&) { return kit::Reply::text(200, "{}"); });
    }
    auto broker = make_broker("D1", fake.base_url());
    const auto done = c.call(*broker);
    ASSERT_TRUE(done) << done.error().to_string();
    std::vector<Sent> sent;
    for (const auto& r : fake.requests()) {
      EXPECT_EQ(r.method, "PUT");
      EXPECT_EQ(sent_header_names(r), rest_header_names());
      EXPECT_EQ(r.header("X-CSRF-Token"), "csrf-0");
      // The query is dropped before the comparison, so a query string on the target would not fail
      // this test.
      sent.push_back({path_of(r.target), r.body});
    }
    EXPECT_EQ(sent, c.sent);
  }
}

// Depth is answered with 200 and time and sales with 503, so one broker shows both the success
// line and the failure line, first with debug output on and then with it off.
TEST_F(DxSubscriptionTest, AnswersAreDebugLinesAndFailuresAreToldByName) {
  // The answer is 609 characters long: 7 before the x's, 600 x's and 2 after. The debug line is
  // expected to stop after 500, which leaves the 7 and 493 x's.
  const std::string long_answer = "{\"ok\":\"" + std::string(600, 'x') + "\"}";
  server.on("PUT", "/api/marketdepth", [&](auto&) { return kit::Reply::text(200, long_answer); });
  server.on("PUT", "/api/timeandsale", [](auto&) { return kit::Reply::text(503, "busy"); });
  const auto base = server.base_url();
  auto broker = make_broker();
  {
    // The capture has its own block, so its messages come from the two calls below and the later
    // capture starts apart from it.
    DebugLines debug(true);
    ASSERT_TRUE(broker->subscribe_depth({"S"}, {}));
    const auto tas = broker->subscribe_time_and_sales({"S"}, {});
    ASSERT_FALSE(tas);
    // The returned error and the debug line word the same failure differently: the error says
    // "Time and sales subscription failed", the log says "timeandsale subscribe failed". Both end
    // with the status and the address.
    EXPECT_EQ(tas.error().to_string(), "HTTP error: Time and sales subscription failed: HTTP 503 from " + base +
                                           "/api/timeandsale");
    const auto lines = debug.messages();
    // Two lines per call, the request and then its outcome. The count is asserted, not just
    // expected, because the lines below index into the vector.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_THAT(lines[0], StartsWith("[depth] PUT " + base + "/api/marketdepth body={\"symbolsToAdd\":[{"));
    EXPECT_EQ(lines[1], "[depth] marketdepth subscribe response: " + long_answer.substr(0, 500));
    EXPECT_EQ(lines[2], "[tas] PUT " + base + R"(/api/timeandsale body={"symbolsToAdd":["S"],"symbolsToRemove":[]})");
    EXPECT_EQ(lines[3], "[tas] timeandsale subscribe failed: HTTP 503 from " + base + "/api/timeandsale");
  }
  {
    // With debug output off the results stay the same and no line is written. This test registers
    // no handler for the two quote calls, and subscribe_quotes is expected to fail.
    DebugLines debug(false);
    ASSERT_TRUE(broker->subscribe_depth({"S"}, {}));
    EXPECT_FALSE(broker->subscribe_time_and_sales({"S"}, {}));
    EXPECT_FALSE(broker->subscribe_quotes({"S"}));
    EXPECT_THAT(debug.messages(), ElementsAre());
  }
}

// The quote subscription is two calls, the second made whatever became of the first; the failure names the ones
// that failed.
TEST_F(DxSubscriptionTest, QuotesTellWhichOfTheirTwoCallsFailed) {
  const auto base = server.base_url();
  const auto ok = [](auto&) { return kit::Reply::text(200, "{}"); };
  const auto busy = [](auto&) { return kit::Reply::text(503, "busy"); };
  struct Case {
    const char* name;
    bool instruments_taken;
    bool quotes_taken;
    std::string error;  // empty: success
  };
  // Both texts are kept without the "HTTP error: " prefix, because the prefix appears once even
  // when both calls fail and the two texts are joined by "; ".
  const std::string instruments = "Instruments subscription failed: HTTP 503 from " + base +
                                  "/api/instruments/subscribeInstrumentSymbols";
  const std::string quotes = "Quote subscription failed: HTTP 503 from " + base + "/api/marketdata";
  const std::vector<Case> cases{
      {"both taken", true, true, ""},
      {"instruments refused", false, true, "HTTP error: " + instruments},
      {"quotes refused", true, false, "HTTP error: " + quotes},
      {"both refused", false, false, "HTTP error: " + instruments + "; " + quotes},
  };
  auto broker = make_broker();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The two lambdas have different types, so one branch is converted to Endpoint by hand to give
    // the conditional a common type. Each row registers the same two paths again, and the checks
    // rely on the latest registration being the one that answers.
    server.on("PUT", "/api/instruments/subscribeInstrumentSymbols",
              c.instruments_taken ? FakeDxTradeServer::Endpoint(ok) : busy);
    server.on("PUT", "/api/marketdata", c.quotes_taken ? FakeDxTradeServer::Endpoint(ok) : busy);
    const auto done = broker->subscribe_quotes({"S"});
    // Success is mapped to an empty string, so one comparison covers both the row that succeeds
    // and the rows that fail.
    EXPECT_EQ(done ? std::string() : done.error().to_string(), c.error);
  }
  // The server is shared by all rows, so its log adds up: four rows must give four requests on
  // each path. A second call skipped after a refused first one would leave the marketdata count
  // short.
  EXPECT_EQ(server.requests_to("/api/instruments/subscribeInstrumentSymbols").size(), cases.size());
  EXPECT_EQ(server.requests_to("/api/marketdata").size(), cases.size());
}

// Here the failures come from the connection rather than from a status. Both calls must still be
// tried, which shows in the joined error and in the request and failure lines of each.
TEST_F(DxSubscriptionTest, QuotesTryBothCallsAgainstAnUnreachableServer) {
  auto broker = make_broker("D1", refusing_base_url());
  DebugLines debug(true);
  const auto done = broker->subscribe_quotes({"S"});
  ASSERT_FALSE(done);
  EXPECT_THAT(done.error().to_string(), StartsWith("HTTP error: Instruments subscription failed: "));
  EXPECT_THAT(done.error().to_string(), HasSubstr("; Quote subscription failed: "));
  const auto lines = debug.messages();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[0], StartsWith("[instruments] PUT "));
  EXPECT_THAT(lines[1], StartsWith("[instruments] subscribe failed: "));
  EXPECT_THAT(lines[2], StartsWith("[quotes] PUT "));
  EXPECT_THAT(lines[3], StartsWith("[quotes] marketdata subscribe failed: "));
  EXPECT_THAT(lines[3], ::testing::Not(HasSubstr("HTTP ")));  // no answer: the client's own text
}

}  // namespace
}  // namespace orvane::dxtrade::testing
