// The gateway that stops answering under a connected app, its socket left open: TWS has no heartbeat, so the
// positions poll's unanswered request is what gives it away. The drill runs on the program's own limits (a
// poll every 10 s, 30 s for an answer), measures how long the page waits to be told, and connects again once
// the gateway answers.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>

#include "drills/drill_fixture.hpp"
#include "drills/paper_gateway.hpp"

namespace orvane::app::testing {
namespace {

using Clock = std::chrono::steady_clock;

const nlohmann::json kConnected = {{"connected", true}, {"account", "DU111"}, {"status", "IBKR: Connected"}};

// The stall can begin just after a poll: one whole period (10 s), the poll's answer limit (30 s), and room
// for a loaded machine.
constexpr std::chrono::seconds kStallToldWithin{60};

class IbkrStallDrillTest : public DrillTest {
 protected:
  IbkrStallDrillTest() { use_ibkr(gateway.address()); }

  testkit::tws::FakeTwsGateway gateway = paper_gateway();
};

TEST_F(IbkrStallDrillTest, AGatewayThatStopsAnsweringIsToldAndTheNextConnectWorks) {
  auto answer = call("connect_broker");
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_EQ(shown_status(), kConnected);

  const auto before = statuses_sent();
  gateway.stall();
  const auto stalled_at = Clock::now();
  std::optional<nlohmann::json> told;
  ASSERT_TRUE(testkit::eventually(
      [&] {
        auto all = sink->events_named("connection-status");
        if (all.size() <= before) return false;
        told = nlohmann::json::parse(all[before].payload);
        return true;
      },
      kStallToldWithin))
      << "the page still shows the stalled gateway as connected";
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stalled_at);
  RecordProperty("stall_to_status_ms", static_cast<int>(waited.count()));
  std::cout << "[drill] gateway stall to \"connection-status\" " << told->dump() << ": " << waited.count() << " ms\n";
  EXPECT_EQ(*told, kServerStoppedAnswering);
  expect_responsive(false);

  gateway.resume();
  auto again = call("connect_broker");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(shown_status(), kConnected);
  EXPECT_EQ(*call("disconnect_broker"), nullptr);
}

}  // namespace
}  // namespace orvane::app::testing
