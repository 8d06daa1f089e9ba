// The quote, depth and time-and-sales subscriptions against the fake server: the bodies on the wire, and the
// debug lines that are all a failed subscription leaves.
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

struct Sent {
  std::string path;
  std::string body;
  bool operator==(const Sent&) const = default;
};

std::string path_of(const std::string& target) {
  return target.substr(0, target.find('?'));
}

TEST_F(DxSubscriptionTest, EachSubscriptionPutsItsBody) {
  using Call = std::function<core::BrokerResult<void>(DxTradeBroker&)>;
  struct Case {
    const char* name;
    Call call;
    std::vector<Sent> sent;
  };
  const std::vector<Case> cases{
      {"quotes: instruments, then market data",
       [](DxTradeBroker& b) {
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
    FakeDxTradeServer fake(tls());  // every path answers 404 here: a refused subscription still succeeds
    auto broker = make_broker("D1", fake.base_url());
    ASSERT_TRUE(c.call(*broker));
    std::vector<Sent> sent;
    for (const auto& r : fake.requests()) {
      EXPECT_EQ(r.method, "PUT");
      EXPECT_EQ(sent_header_names(r), rest_header_names());
      EXPECT_EQ(r.header("X-CSRF-Token"), "csrf-0");
      sent.push_back({path_of(r.target), r.body});
    }
    EXPECT_EQ(sent, c.sent);
  }
}

TEST_F(DxSubscriptionTest, AnswersAndFailuresAreDebugLinesOnly) {
  const std::string long_answer = "{\"ok\":\"" + std::string(600, 'x') + "\"}";
  server.on("PUT", "/api/marketdepth", [&](auto&) { return kit::Reply::text(200, long_answer); });
  server.on("PUT", "/api/timeandsale", [](auto&) { return kit::Reply::text(503, "busy"); });
  const auto base = server.base_url();
  auto broker = make_broker();
  {
    DebugLines debug(true);
    ASSERT_TRUE(broker->subscribe_depth({"S"}, {}));
    ASSERT_TRUE(broker->subscribe_time_and_sales({"S"}, {}));
    const auto lines = debug.messages();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_THAT(lines[0], StartsWith("[depth] PUT " + base + "/api/marketdepth body={\"symbolsToAdd\":[{"));
    EXPECT_EQ(lines[1], "[depth] marketdepth subscribe response: " + long_answer.substr(0, 500));
    EXPECT_EQ(lines[2], "[tas] PUT " + base + R"(/api/timeandsale body={"symbolsToAdd":["S"],"symbolsToRemove":[]})");
    EXPECT_EQ(lines[3], "[tas] timeandsale subscribe failed: HTTP 503 from " + base + "/api/timeandsale");
  }
  {
    DebugLines debug(false);
    ASSERT_TRUE(broker->subscribe_depth({"S"}, {}));
    ASSERT_TRUE(broker->subscribe_time_and_sales({"S"}, {}));
    ASSERT_TRUE(broker->subscribe_quotes({"S"}));
    EXPECT_THAT(debug.messages(), ElementsAre());
  }
}

TEST_F(DxSubscriptionTest, QuotesTryBothCallsAgainstAnUnreachableServer) {
  auto broker = make_broker("D1", refusing_base_url());
  DebugLines debug(true);
  ASSERT_TRUE(broker->subscribe_quotes({"S"}));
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
