// Switching the account after connect, and the order-history request, against the fake server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "debug_capture.hpp"
#include "rest_broker_fixture.hpp"

namespace orvane::dxtrade::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

using DxAccountCallsTest = DxRestTest;

// The account the next locate request names: what the orders and locates of the connection would carry.
std::string next_call_account(DxTradeBroker& broker, FakeDxTradeServer& server) {
  server.on("POST", "/api/shortlocate/issue", [](auto&) { return kit::Reply::text(200, "{}"); });
  const auto before = server.requests_to("/api/shortlocate/issue").size();
  EXPECT_TRUE(broker.request_short_locate("AAPL", 100, "LOCATE1"));
  const auto sent = server.requests_to("/api/shortlocate/issue");
  if (sent.size() != before + 1) return "<none>";
  const auto& target = sent.back().target;
  const auto from = target.find("accountId=") + 10;
  return target.substr(from, target.find('&', from) - from);
}

TEST_F(DxAccountCallsTest, TheSwitchDecidesTheAccountOfTheCallsThatFollow) {
  struct Case {
    const char* name;
    int status;         // 0: no server at all
    std::string error;  // empty: success
    const char* account_after;
    const char* query_account_after;  // as the next call's query carries it
  };
  const std::vector<Case> cases{
      {"taken", 200, "", "P 2", "P%202"},
      // The server stays where it was, and so do the connection's orders.
      {"refused", 400, "HTTP error: HTTP 400 from {base}/api/accounts/switch?accountId=P%202: not yours", "D1", "D1"},
      {"unreachable", 0, "HTTP error: ", "D1", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDxTradeServer fake(tls());
    fake.on("POST", "/api/accounts/switch", [&](auto&) {
      return kit::Reply::text(c.status, c.status == 200 ? "" : "not yours").set_cookie("DXTSESSION=switched-1; Path=/");
    });
    const auto base = c.status == 0 ? refusing_base_url() : fake.base_url();
    auto broker = make_broker("D1", base);
    current->listed = {{"D1", true}, {"P 2", true}};
    StderrCapture err;
    auto switched = broker->switch_account("P 2");
    const auto lines = err.text();
    if (c.error.empty()) {
      EXPECT_TRUE(switched) << switched.error().to_string();
    } else {
      ASSERT_FALSE(switched);
      std::string expected = c.error;
      if (const auto at = expected.find("{base}"); at != std::string::npos) expected.replace(at, 6, base);
      EXPECT_THAT(switched.error().to_string(), StartsWith(expected));
    }
    EXPECT_EQ(cell(), c.account_after);
    if (c.status == 0) continue;

    const auto request = fake.requests_to("/api/accounts/switch").at(0);
    EXPECT_EQ(request.target, "/api/accounts/switch?accountId=P%202");
    EXPECT_EQ(request.header("Cookie"), "DXTSESSION=login-0");
    EXPECT_EQ(request.count("X-Atmosphere-tracking-id"), 0u);
    if (c.status >= 400) {
      EXPECT_THAT(lines, HasSubstr("[auth] switch_account got 400 for account P 2: not yours"));
    }
    // The next call names the account the server is on, with the cookie the switch's answer brought.
    EXPECT_EQ(next_call_account(*broker, fake), c.query_account_after);
    EXPECT_EQ(fake.requests_to("/api/shortlocate/issue").at(0).header("Cookie"), "DXTSESSION=switched-1");
  }
}

// A call made while the switch is in flight goes out after it, with the cookies the switch brought, never with
// those of half a switch.
TEST_F(DxAccountCallsTest, CallsDuringASwitchWaitForItsCookies) {
  server.on("POST", "/api/accounts/switch", [](auto&) {
    std::this_thread::sleep_for(300ms);  // the server takes its time over the switch
    return kit::Reply::text(200, "").set_cookie("DXTSESSION=switched-1");
  });
  server.on("PUT", "/api/marketdepth", [](auto&) { return kit::Reply::text(200, "{}"); });
  auto broker = make_broker();
  std::thread switching([&] { EXPECT_TRUE(broker->switch_account("P2")); });
  ASSERT_TRUE(server.wait_for_requests_to("/api/accounts/switch", 1));
  ASSERT_TRUE(broker->subscribe_depth({"S"}, {}));
  switching.join();
  EXPECT_EQ(only_request_to("/api/marketdepth").header("Cookie"), "DXTSESSION=switched-1");
}

TEST_F(DxAccountCallsTest, OrderHistoryAsksForThePeriodAndNeverFails) {
  struct Case {
    const char* name;
    int status;
    std::string line;
  };
  const std::vector<Case> cases{
      {"accepted", 200, "[orders] historyToOrders request accepted"},
      {"refused", 500, "[orders] historyToOrders failed: HTTP 500 from {url}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.on("POST", "/api/orders/historyToOrders", [&](auto&) { return kit::Reply::text(c.status, "[1,2,3]"); });
    const auto before = server.requests_to("/api/orders/historyToOrders").size();
    DebugLines debug(true);
    ASSERT_TRUE(make_broker()->request_order_history(1765861200000, -1));
    const auto sent = server.requests_to("/api/orders/historyToOrders");
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back().target, "/api/orders/historyToOrders?from=1765861200000&to=-1");
    EXPECT_EQ(sent.back().body, "");
    EXPECT_EQ(sent_header_names(sent.back()), rest_header_names());
    const std::string url = server.base_url() + sent.back().target;
    std::string line = c.line;
    if (const auto at = line.find("{url}"); at != std::string::npos) line.replace(at, 5, url);
    EXPECT_EQ(debug.messages(), (std::vector<std::string>{"[orders] POST " + url, line}));
  }

  DebugLines quiet(false);
  auto unreachable = make_broker("D1", refusing_base_url());
  EXPECT_TRUE(unreachable->request_order_history(0, 1));
  EXPECT_TRUE(quiet.messages().empty());
}

}  // namespace
}  // namespace orvane::dxtrade::testing
