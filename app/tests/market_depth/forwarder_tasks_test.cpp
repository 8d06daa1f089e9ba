// Starting a session's forwarders and ending them: the slots and signals the spawners fill, the teardown that
// empties them with every forwarder ended, and disconnect_l2, after which nothing of the session reaches the page.
#include "app/market_depth/forwarder_tasks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/commands/command_registrar.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/market_depth/market_depth_commands.hpp"
#include "market_depth/forwarder_fixture.hpp"
#include "support/command_call.hpp"
#include "support/session_checks.hpp"

namespace orvane::app {
namespace {

using testing::bid;

class ForwarderTasksTest : public testing::ForwarderTest {
 protected:
  // A source that is connected by the time its forwarders start, unless `connected` says otherwise.
  void spawn_l2(std::string protocol = "quic", bool connected = true) {
    client.connected->store(connected);
    rt.block_on(
        spawn_l2_tasks(rt, "AAPL", std::move(protocol), sink, state, *stop_rx, take_receivers(handle), connection()));
  }
  void spawn_l1(std::string protocol = "quic", bool connected = true) {
    client.connected->store(connected);
    rt.block_on(spawn_l1_tasks(rt, "AAPL", std::move(protocol), sink, state, *stop_rx,
                               std::move(take_receivers(handle).l1), connection()));
  }
  SourceConnection connection() {
    auto source = SourceConnection::watched(handle.connected->watch());
    source.timings.connect_grace = std::chrono::hours(1);
    return source;
  }
  // As a client connect leaves it: the symbol and the session's stop signal stored.
  void connected_session() {
    auto values = session.blocking_lock();
    values->l2_symbol = "AAPL";
    values->l2_shutdown_tx = std::move(*stop_tx);
    stop_tx.reset();
  }
  void teardown() { rt.block_on(session.stop_l2_session(rt, state->broker)); }

  using Slot = std::optional<TaskHandle> MarketDepthValues::*;
  // The session's lock is let go of between looks: a forwarder on its way out may need it.
  bool slots_ended(std::initializer_list<Slot> slots) {
    return testkit::eventually([&] {
      auto values = session.blocking_lock();
      for (Slot slot : slots) {
        if (!((*values).*slot)->is_finished()) return false;
      }
      return true;
    });
  }
};

TEST_F(ForwarderTasksTest, TheSpawnersFillTheSlotsAndReportTheLevel) {
  struct Case {
    const char* name;
    bool level_2;
    std::string protocol;
    bool connected;     // the source, as the spawner finds it
    std::string event;  // empty: none, the report tells it once the source has connected
  };
  for (const auto& c : {
           Case{"level 2", true, "quic", true, R"({"connected":true,"symbol":"AAPL","protocol":"quic","level":"l2"})"},
           Case{"level 1", false, "quic-tunnel", true,
                R"({"connected":true,"symbol":"AAPL","protocol":"quic-tunnel","level":"l1"})"},
           Case{"still connecting", true, "ws", false, ""},
       }) {
    SCOPED_TRACE(c.name);
    SetUp();
    sink->clear();
    if (c.level_2) {
      spawn_l2(c.protocol, c.connected);
    } else {
      spawn_l1(c.protocol, c.connected);
    }
    {
      auto values = session.blocking_lock();
      EXPECT_TRUE(values->l2_connected);
      EXPECT_EQ(values->depth_task.has_value(), c.level_2);
      for (const auto* task : {&values->connection_task, &values->trades_task, &values->volume_task,
                               &values->company_task, &values->status_task, &values->luld_task}) {
        EXPECT_TRUE(task->has_value());
      }
      EXPECT_TRUE(values->luld_shutdown_tx.has_value());
    }
    const auto status = sink->events_named("l2-connection-status");
    if (c.event.empty()) {
      EXPECT_TRUE(status.empty());
    } else {
      ASSERT_FALSE(sink->events().empty());
      EXPECT_EQ(sink->events().front().name, "l2-connection-status");
      EXPECT_EQ(sink->events().front().payload, c.event);
    }
    teardown();
  }
}

// The source's channels all end before any teardown: each forwarder goes its own way, and the slots keep the
// ended tasks for the teardown, which then finds them ended.
TEST_F(ForwarderTasksTest, WhenTheSourceEndsEachForwarderEndsItsOwnWay) {
  connected_session();
  spawn_l2();
  end_source();
  ASSERT_TRUE(
      slots_ended({&MarketDepthValues::depth_task, &MarketDepthValues::trades_task, &MarketDepthValues::volume_task,
                   &MarketDepthValues::company_task, &MarketDepthValues::status_task, &MarketDepthValues::luld_task}));
  EXPECT_FALSE(session.blocking_lock()->l2_connected);
  // The depth and bands forwarders end side by side: their two events come in either order.
  auto lines = event_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], R"(l2-connection-status {"connected":true,"symbol":"AAPL","protocol":"quic","level":"l2"})");
  std::sort(lines.begin() + 1, lines.end());
  EXPECT_EQ(lines[1], R"(l2-connection-status {"connected":false,"symbol":"AAPL","protocol":null})");
  EXPECT_EQ(lines[2], R"(luld-connection-status {"connected":false})");
  teardown();
  testing::expect_nothing_running(*session.blocking_lock());
}

TEST_F(ForwarderTasksTest, TheSessionStopLeavesTheBandsForwarderRunning) {
  connected_session();
  spawn_l2();
  session.blocking_lock()->l2_shutdown_tx->send(true);
  ASSERT_TRUE(
      slots_ended({&MarketDepthValues::depth_task, &MarketDepthValues::trades_task, &MarketDepthValues::volume_task,
                   &MarketDepthValues::company_task, &MarketDepthValues::status_task}));
  put(client.luld_tx, depthscope::LuldBands{10.5, 9.5});
  ASSERT_TRUE(testkit::eventually([&] { return sink->count("luld-update") == 1; }));
  EXPECT_FALSE(session.blocking_lock()->luld_task->is_finished());
  teardown();
}

// The page hears "disconnected" last: the forwarders are ended by then, and records the source still sends find
// no reader.
TEST_F(ForwarderTasksTest, DisconnectEndsTheSessionBeforeItTellsThePage) {
  Dispatcher dispatcher(rt);
  dispatcher.manage(state);
  dispatcher.manage<core::EventSink>(sink);
  ASSERT_TRUE(register_group(dispatcher, register_market_depth_commands, MarketDataSources{}));
  connected_session();
  spawn_l2();
  put(client.depth_tx, bid(0, 10.0, 100));
  ASSERT_TRUE(testkit::eventually([&] { return sink->count("depth-update") == 1; }));
  put(client.trade_tx, depthscope::TradeTick{"t", 10.0, 1, "IEX"});

  EXPECT_EQ(testing::error_of(testing::call_command(dispatcher, "disconnect_l2")), "<ok: null>");
  const auto events = sink->events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().name, "l2-connection-status");
  EXPECT_EQ(events.back().payload, R"({"connected":false,"symbol":"AAPL","protocol":null})");
  EXPECT_FALSE(client.depth_tx.try_send(bid(1, 9.0, 100)));
  EXPECT_FALSE(client.trade_tx.try_send(depthscope::TradeTick{"t", 10.0, 1, "IEX"}));
  EXPECT_FALSE(client.luld_tx.try_send(depthscope::LuldBands{1.0, 0.5}));
  EXPECT_EQ(sink->events().size(), events.size());
  testing::expect_nothing_running(*session.blocking_lock());
}

// A session whose source sends before the page has heard that it is connected: the page may still be showing
// the session before it, so none of it may reach the page yet. The session begins as a connect begins it.
class UnheardSessionTest : public ForwarderTasksTest {
 protected:
  static constexpr std::size_t kHeldPrints = 512;

  // Prints, a company description and a depth status, all sent before the source has connected. The
  // trades forwarder reads on while it holds its prints: once this returns it has taken at least
  // kHeldPrints of them, enough for a batch that would have gone out at once.
  void source_sends_first() {
    connected_session();
    session.connection_word.begin_session("AAPL", [] {});
    spawn_l2("ws", false);
    put(client.contract_info_tx,
        std::optional<depthscope::ContractInfo>(depthscope::ContractInfo{"MSFT Corp", "Tech", "Software"}));
    put(client.depth_status_tx, std::string("Depth subscription active"));
    put(client.depth_tx, bid(0, 300.0, 100));
    std::size_t sent = 0;
    const auto print = [&] { return depthscope::TradeTick{std::to_string(sent), 300.0 + sent * 0.01, 1, "IEX"}; };
    while (client.trade_tx.try_send(print())) ++sent;
    std::size_t more = 0;
    ASSERT_TRUE(testkit::eventually([&] {
      while (more < kHeldPrints && client.trade_tx.try_send(print())) {
        ++more;
        ++sent;
      }
      return more == kHeldPrints;
    }));
    prints_sent = sent;
  }
  std::size_t prints_sent = 0;
};

TEST_F(UnheardSessionTest, TornDownBeforeItsStatusNothingOfItReachesThePage) {
  source_sends_first();
  teardown();
  EXPECT_EQ(event_lines(), std::vector<std::string>{});
  testing::expect_nothing_running(*session.blocking_lock());
}

TEST_F(UnheardSessionTest, ItsDataReachesThePageAfterItsStatus) {
  source_sends_first();
  client.connected->store(true);
  const auto last_print = [&] {
    const auto batch = sink->last("trades-batch");
    return batch ? nlohmann::json::parse(batch->payload).back()["time"].get<std::string>() : std::string();
  };
  ASSERT_TRUE(testkit::eventually([&] {
    return last_print() == std::to_string(prints_sent - 1) && sink->count("company-info") > 0 &&
           sink->count("depth-status") > 0 && sink->count("depth-update") > 0;
  })) << ::testing::PrintToString(event_lines());
  EXPECT_EQ(event_lines().front(),
            R"(l2-connection-status {"connected":true,"symbol":"AAPL","protocol":"ws","level":"l2"})");
  EXPECT_EQ(sink->count("l2-connection-status"), 1u);
  // What was held goes out at once: a full batch at least.
  const auto first_batch = nlohmann::json::parse(sink->events_named("trades-batch").front().payload);
  EXPECT_GE(first_batch.size(), kHeldPrints);
  teardown();
}

// The teardown keeps the symbol, so every disconnect names the last connect's.
TEST_F(ForwarderTasksTest, DisconnectNamesTheLastConnectsSymbol) {
  Dispatcher dispatcher(rt);
  dispatcher.manage(state);
  dispatcher.manage<core::EventSink>(sink);
  ASSERT_TRUE(register_group(dispatcher, register_market_depth_commands, MarketDataSources{}));
  const std::string none = R"({"connected":false,"symbol":null,"protocol":null})";
  const std::string aapl = R"({"connected":false,"symbol":"AAPL","protocol":null})";

  EXPECT_EQ(testing::error_of(testing::call_command(dispatcher, "disconnect_l2")), "<ok: null>");
  session.blocking_lock()->l2_symbol = "AAPL";
  EXPECT_EQ(testing::error_of(testing::call_command(dispatcher, "disconnect_l2")), "<ok: null>");
  EXPECT_EQ(testing::error_of(testing::call_command(dispatcher, "disconnect_l2")), "<ok: null>");
  EXPECT_EQ(event_lines(), (std::vector<std::string>{"l2-connection-status " + none, "l2-connection-status " + aapl,
                                                     "l2-connection-status " + aapl}));
}

}  // namespace
}  // namespace orvane::app
