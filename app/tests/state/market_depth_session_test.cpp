// The market-depth session's teardown: what it asks the broker, in which order it stops the forwarders, and
// what it leaves behind.
#include "app/state/market_depth_session.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/state/shared_app_state.hpp"
#include "core/config/orvane2_config.hpp"
#include "runtime/runtime.hpp"
#include "runtime/watch.hpp"
#include "support/session_checks.hpp"
#include "testkit/eventually.hpp"
#include "testkit/fake_broker.hpp"

namespace orvane::app {
namespace {

using Op = testkit::FakeBroker::Op;

// What the forwarders saw of the session's stop signal as they ended, in the order they ended.
struct Ends {
  std::mutex mutex;
  std::vector<bool> stop_was_sent;
};

struct OnEnd {
  std::shared_ptr<Ends> ends;
  const runtime::WatchReceiver<bool>* observed;
  ~OnEnd() {
    std::lock_guard lock(ends->mutex);
    ends->stop_was_sent.push_back(runtime::stop_raised(*observed));
  }
};

// Ends once `wait_on` is raised, or when aborted; on its way out notes whether `observed` was raised.
runtime::Task<void> forwarder(runtime::WatchReceiver<bool> wait_on, runtime::WatchReceiver<bool> observed,
                              std::shared_ptr<Ends> ends) {
  OnEnd on_end{ends, &observed};
  while (!runtime::stop_raised(wait_on)) (void)co_await wait_on.changed();
}

class MarketDepthTeardownTest : public ::testing::Test {
 protected:
  void stop() { rt.block_on(state.market_depth.stop_l2_session(rt, state.broker)); }

  std::shared_ptr<testkit::FakeBroker> broker = std::make_shared<testkit::FakeBroker>();
  SharedAppState state{core::Orvane2Config{}};
  runtime::Runtime rt;
};

TEST_F(MarketDepthTeardownTest, UnsubscribesAtTheBrokerOnlyWithASymbolAndAConnectedBroker) {
  struct Case {
    const char* name;
    std::optional<std::string> symbol;
    bool connected;
    bool stored;
    bool unsubscribes;
  };
  for (const auto& c :
       {Case{"symbol and connected broker", "AAPL", true, true, true},
        Case{"no symbol", std::nullopt, true, true, false}, Case{"broker not connected", "AAPL", false, true, false},
        Case{"connected without a client", "AAPL", true, false, false}}) {
    SCOPED_TRACE(c.name);
    broker = std::make_shared<testkit::FakeBroker>();
    state.broker.store_broker(c.stored ? broker : nullptr);
    if (c.connected) {
      state.broker.mark_connected(StreamLoopStop{});
    } else {
      state.broker.mark_disconnected();
    }
    state.market_depth.blocking_lock()->l2_symbol = c.symbol;
    stop();
    std::vector<testkit::FakeBroker::Call> expected;
    if (c.unsubscribes)
      expected = {{Op::SubscribeDepth, {"[]", "[AAPL]"}}, {Op::SubscribeTimeAndSales, {"[]", "[AAPL]"}}};
    // The unsubscribe runs in the session's line of broker calls, beside the teardown.
    EXPECT_TRUE(testkit::eventually([&] { return broker->calls() == expected; }));
    EXPECT_EQ(broker->calls(), expected);
  }
}

TEST_F(MarketDepthTeardownTest, SignalsThenAbortsEveryForwarderAndEmptiesTheSession) {
  auto [session_tx, session_rx] = runtime::watch_channel(false);
  auto [luld_tx, luld_rx] = runtime::watch_channel(false);
  // A forwarder that never looks at the session's signal ends only by the abort.
  auto [never_tx, never_rx] = runtime::watch_channel(false);
  auto [command_tx, command_rx] = runtime::bounded_channel<depthscope::DepthCommand>(1);
  auto ends = std::make_shared<Ends>();
  {
    auto session = state.market_depth.blocking_lock();
    session->l2_symbol = "AAPL";
    session->l2_connected = true;
    session->l2_depth = 25;
    session->order_book = depthscope::OrderBook("AAPL");
    session->l2_total_volume = 1000.0;
    session->l2_vwap = 10.5;
    session->vwap_price_volume_sum = 2100.0;
    session->vwap_volume_sum = 200.0;
    session->depth_command_tx = std::move(command_tx);
    session->depth_task = rt.spawn(forwarder(session_tx.subscribe(), session_tx.subscribe(), ends));
    session->trades_task = rt.spawn(forwarder(never_rx, session_tx.subscribe(), ends));
    session->volume_task = rt.spawn(forwarder(session_tx.subscribe(), session_tx.subscribe(), ends));
    session->luld_task = rt.spawn(forwarder(luld_tx.subscribe(), luld_tx.subscribe(), ends));
    session->l2_shutdown_tx = std::move(session_tx);
    session->luld_shutdown_tx = std::move(luld_tx);
  }

  stop();

  // Every forwarder had ended when the teardown returned, each after its own signal went out.
  EXPECT_EQ(ends->stop_was_sent, (std::vector<bool>{true, true, true, true}));
  EXPECT_TRUE(runtime::stop_raised(session_rx));
  EXPECT_TRUE(runtime::stop_raised(luld_rx));
  auto session = state.market_depth.blocking_lock();
  testing::expect_nothing_running(*session);
  // What the next connect replaces stays until then.
  EXPECT_EQ(session->l2_symbol, "AAPL");
  EXPECT_EQ(session->l2_depth, 25u);
  EXPECT_EQ(session->order_book.symbol, "AAPL");
}

}  // namespace
}  // namespace orvane::app
