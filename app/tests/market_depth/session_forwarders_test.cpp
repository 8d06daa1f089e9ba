// The forwarders without a timer on hand-fed records, and what every forwarder does with a stop that is already
// raised, with the end of its channel, and with an abort.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "app/market_depth/forwarders.hpp"
#include "market_depth/forwarder_fixture.hpp"
#include "testkit/captured_log.hpp"

namespace orvane::app {
namespace {

using testing::bid;

class SessionForwardersTest : public testing::ForwarderTest {
 protected:
  TaskHandle start_luld(runtime::WatchReceiver<bool> stop) {
    return rt.spawn(forward_luld(sink, "ABC", state, std::move(handle.luld_rx), std::move(stop)));
  }
};

TEST_F(SessionForwardersTest, TheVolumeFiguresKeepTheirLastValueAboveZero) {
  {
    auto values = session.blocking_lock();
    values->l2_total_volume = 1000.0;
    values->l2_vwap = 10.0;
  }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const auto& volume : {depthscope::RtVolume{0.0, 25.5}, depthscope::RtVolume{nan, -1.0},
                             depthscope::RtVolume{5000.0, 0.0}, depthscope::RtVolume{-3.0, nan}}) {
    put(client.rt_volume_tx, volume);
  }
  end_source();
  auto task = rt.spawn(store_rt_volume(state, std::move(handle.rt_volume_rx), *stop_rx));
  ASSERT_TRUE(ended(task));
  auto values = session.blocking_lock();
  EXPECT_EQ(values->l2_total_volume, 5000.0);
  EXPECT_EQ(values->l2_vwap, 25.5);
  EXPECT_EQ(sink->events().size(), 0u);
}

TEST_F(SessionForwardersTest, CompanyInformationStopsAtTheFirstNone) {
  put(client.contract_info_tx, std::optional<depthscope::ContractInfo>({"Apple Inc", "", "Computers"}));
  put(client.contract_info_tx, std::optional<depthscope::ContractInfo>());
  put(client.contract_info_tx, std::optional<depthscope::ContractInfo>({"Later Inc", "X", "Y"}));
  auto task = rt.spawn(forward_company_info(sink, std::move(handle.contract_info_rx), *stop_rx));
  ASSERT_TRUE(ended(task));
  EXPECT_EQ(
      event_lines(),
      (std::vector<std::string>{R"(company-info {"long_name":"Apple Inc","industry":"","category":"Computers"})"}));
  EXPECT_TRUE(sink->events().front().target.is_all_windows());
}

TEST_F(SessionForwardersTest, DepthStatusTextsGoOutAsJsonStrings) {
  put(client.depth_status_tx, std::string(R"(Depth "10" ok)"));
  end_source();
  auto task = rt.spawn(forward_depth_status(sink, std::move(handle.depth_status_rx), *stop_rx));
  ASSERT_TRUE(ended(task));
  EXPECT_EQ(event_lines(), (std::vector<std::string>{R"(depth-status "Depth \"10\" ok")"}));
}

// Whether or not the bands are switched on, the forwarder tells the page it ends, whichever way it ends.
TEST_F(SessionForwardersTest, LuldBandsBetweenItsConnectionStatuses) {
  const std::string band = R"(luld-update {"symbol":"ABC","limit_up":10.5,"limit_down":9.5,"indicator":null})";
  const std::string on = R"(luld-connection-status {"connected":true})";
  const std::string off = R"(luld-connection-status {"connected":false})";
  struct Case {
    const char* name;
    bool enabled;
    bool by_own_stop;  // else the channel ends
    std::vector<std::string> events;
  };
  for (const auto& c : {Case{"enabled, channel ends", true, false, {on, band, off}},
                        Case{"disabled, channel ends", false, false, {band, off}},
                        Case{"enabled, own stop", true, true, {on, band, off}}}) {
    SCOPED_TRACE(c.name);
    SetUp();
    sink->clear();
    state->config.blocking_lock()->l2.luld_enabled = c.enabled;
    auto [luld_tx, luld_rx] = runtime::watch_channel(false);
    put(client.luld_tx, depthscope::LuldBands{10.50, 9.50});
    auto task = start_luld(luld_rx);
    ASSERT_TRUE(testkit::eventually([&] { return sink->count("luld-update") == 1; }));
    if (c.by_own_stop) {
      luld_tx.send(true);
    } else {
      end_source();
    }
    ASSERT_TRUE(ended(task));
    EXPECT_EQ(event_lines(), c.events);
  }
}

// A record waits and the stop is already raised: the stop is served first, and the record is never looked at. A
// sender that went without a word counts as a raised stop.
TEST_F(SessionForwardersTest, AStopRaisedBeforeARecordEndsEveryForwarderWithoutIt) {
  for (const bool sender_dropped : {false, true}) {
    SCOPED_TRACE(sender_dropped ? "sender dropped" : "true sent");
    testkit::CapturedLog log("orvane2::l2_tasks", 256);
    SetUp();
    sink->clear();
    auto [tx, stop] = runtime::watch_channel(false);
    put(client.depth_tx, bid(0, 10.0, 100));
    put(client.trade_tx, depthscope::TradeTick{"t", 10.0, 1, "IEX"});
    put(client.rt_volume_tx, depthscope::RtVolume{500.0, 10.0});
    put(client.contract_info_tx, std::optional<depthscope::ContractInfo>({"Apple Inc", "Tech", "Computers"}));
    put(client.depth_status_tx, std::string("status"));
    put(client.luld_tx, depthscope::LuldBands{10.5, 9.5});
    std::optional<StopSender> sender(std::move(tx));
    if (sender_dropped) {
      sender.reset();
    } else {
      sender->send(true);
    }
    std::vector<TaskHandle> tasks;
    tasks.push_back(rt.spawn(forward_depth_updates(sink, state, std::move(handle.depth_rx), stop)));
    tasks.push_back(rt.spawn(forward_trades(sink, state, std::move(handle.trade_rx), stop)));
    tasks.push_back(rt.spawn(store_rt_volume(state, std::move(handle.rt_volume_rx), stop)));
    tasks.push_back(rt.spawn(forward_company_info(sink, std::move(handle.contract_info_rx), stop)));
    tasks.push_back(rt.spawn(forward_depth_status(sink, std::move(handle.depth_status_rx), stop)));
    tasks.push_back(rt.spawn(forward_luld(sink, "ABC", state, std::move(handle.luld_rx), stop)));
    for (const auto& task : tasks) ASSERT_TRUE(ended(task));

    // Only the bands' own way out speaks; no record reached the page or the session.
    EXPECT_EQ(event_lines(), (std::vector<std::string>{R"(luld-connection-status {"connected":false})"}));
    EXPECT_EQ(log.text(), "info L2 depth background task shutting down\n");
    auto values = session.blocking_lock();
    EXPECT_EQ(values->order_book.update_count, 0u);
    EXPECT_EQ(values->l2_total_volume, 0.0);
  }
}

TEST_F(SessionForwardersTest, AChangeOfTheStopToFalseEndsNoLoop) {
  auto task = rt.spawn(forward_depth_status(sink, std::move(handle.depth_status_rx), *stop_rx));
  stop_tx->send(false);
  put(client.depth_status_tx, std::string("still here"));
  ASSERT_TRUE(testkit::eventually([&] { return sink->count("depth-status") == 1; }));
  EXPECT_FALSE(task.is_finished());
}

// What a forwarder does on its way out is skipped when the teardown's abort ends it first.
TEST_F(SessionForwardersTest, AnAbortedForwarderSkipsItsEndActions) {
  struct Case {
    const char* name;
    std::function<TaskHandle()> start;
    std::string running;  // the event that shows the forwarder is waiting in its loop
  };
  state->config.blocking_lock()->l2.luld_enabled = true;
  // A signal nobody raises: only the abort can end them.
  auto [never_tx, never] = runtime::watch_channel(false);
  {
    auto values = session.blocking_lock();
    values->l2_symbol = "AAPL";
    values->l2_connected = true;
  }
  for (const auto& c : {
           Case{"depth",
                [&] {
                  put(client.depth_tx, bid(0, 10.0, 100));
                  return rt.spawn(forward_depth_updates(sink, state, std::move(handle.depth_rx), never));
                },
                "depth-update"},
           Case{"luld", [&] { return start_luld(never); }, "luld-connection-status"},
       }) {
    SCOPED_TRACE(c.name);
    testkit::CapturedLog log("orvane2::l2_tasks", 256);
    SetUp();
    sink->clear();
    auto task = c.start();
    ASSERT_TRUE(testkit::eventually([&] { return sink->count(c.running) == 1; }));
    task.abort();
    ASSERT_TRUE(ended(task));
    EXPECT_EQ(sink->events().size(), 1u);
    EXPECT_EQ(log.text(), "");
    EXPECT_TRUE(session.blocking_lock()->l2_connected);
  }
}

}  // namespace
}  // namespace orvane::app
