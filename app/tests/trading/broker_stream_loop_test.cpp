#include "app/trading/broker_stream_loop.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "trading/broker_lifecycle_fixture.hpp"

namespace orvane::app::testing {
namespace {

core::DepthLevel level(double price, std::int64_t size, std::vector<core::ExchangeSize> exchanges = {}) {
  return core::DepthLevel{price, size, std::move(exchanges)};
}

core::BrokerEvent::Trade trade(std::string symbol, double price, double size, std::int64_t time = 1'700'000'000'123) {
  return core::BrokerEvent::Trade{std::move(symbol), "NSDQ", time, price, size};
}

class StreamLoopTest : public ::testing::Test {
 protected:
  void start(std::optional<core::AppState> initial = snapshot_with_account("ACC")) {
    {
      auto snapshot = state->trading_state.blocking_lock();
      *snapshot = std::move(initial);
    }
    auto job = [sink = sink, state = state, stream = broker->stream(), stop = stop]() mutable {
      broker_stream_loop(sink, state, std::move(stream), stop, StreamLoopOptions{200ms});
    };
    loop = rt.spawn_blocking(std::move(job));
  }
  template <class T>
  void set(runtime::AsyncMutex<T>& member, T value) {
    auto held = member.blocking_lock();
    *held = std::move(value);
  }
  template <class T>
  T read(runtime::AsyncMutex<T>& member) {
    auto held = member.blocking_lock();
    return *held;
  }
  // Pushes the events and then a marker that always reaches the front end, and waits until the marker has.
  void push_and_settle(std::vector<core::BrokerEvent> events) {
    static int marker = 0;
    const std::string name = "SETTLE-" + std::to_string(++marker);
    for (auto& e : events) ASSERT_TRUE(broker->push(std::move(e)));
    core::BrokerEvent::ShortLocateDestinations settle{{name}};
    ASSERT_TRUE(broker->push(settle));
    ASSERT_TRUE(testkit::eventually([&] {
      auto last = sink->last("short-locate-destinations");
      return last && last->payload.find(name) != std::string::npos;
    }));
  }
  void end_loop() {
    state->broker.request_stop();
    broker->close_stream();
    ASSERT_TRUE(loop.blocking_join());
  }
  void TearDown() override {
    if (loop.valid() && !loop.is_finished()) end_loop();
  }

  std::shared_ptr<testkit::RecordingSink> sink = std::make_shared<testkit::RecordingSink>();
  std::shared_ptr<SharedAppState> state = std::make_shared<SharedAppState>(core::Orvane2Config{});
  std::shared_ptr<FakeBroker> broker = std::make_shared<FakeBroker>();
  StreamLoopStop stop;
  runtime::JoinHandle<void> loop;
  runtime::Runtime rt{runtime::RuntimeOptions{2, 16, std::chrono::milliseconds(1000), std::chrono::milliseconds(5000)}};
};

TEST_F(StreamLoopTest, OrdersGoToTheLogAndTheSnapshot) {
  TempDir dir;
  auto logger = start_order_logger(dir.path() / "orders.db", [](std::string_view) {});
  ASSERT_TRUE(logger) << logger.error();
  state->broker.store_order_log(*logger);
  start();

  core::BrokerEvent::Orders orders{"ACC", {order_of("O-1"), order_of("O-2")}};
  push_and_settle({core::BrokerEvent::Tick{}, orders});
  // The tick changes nothing, the orders change the snapshot once.
  EXPECT_EQ(sink->count("state-update"), 1u);
  const auto update = payload_of(*sink->last("state-update"));
  ASSERT_EQ(update["state"]["orders"].size(), 2u);
  EXPECT_EQ(update["state"]["orders"][0]["orderId"], "O-1");
  EXPECT_EQ(sink->last("state-update")->target, core::EventTarget::main_window());
  EXPECT_TRUE(testkit::eventually([&] { return read_rows(dir.path() / "orders.db").size() == 2; }));
  stop_order_logger(*logger);
}

TEST_F(StreamLoopTest, ShortLocateEventsReachEveryWindowAtOnce) {
  start();
  core::ShortLocateRequest request;
  request.id = "SL-1";
  request.symbol = "TSLA";
  request.status = core::ShortLocateStatus::Quoted;
  core::BrokerEvent::ShortLocateUpdate update{request};
  core::BrokerEvent::ShortLocateDestinations destinations{{"LOC1", "LOC2"}};
  push_and_settle({update, destinations});

  auto events = sink->events();
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events[0].name, "short-locate-update");
  EXPECT_TRUE(events[0].target.is_all_windows());
  EXPECT_EQ(payload_of(events[0])["id"], "SL-1");
  EXPECT_EQ(payload_of(events[0])["status"], "QUOTED");
  EXPECT_EQ(events[1].name, "state-update");
  EXPECT_EQ(payload_of(events[1])["state"]["short_locate_requests"][0]["id"], "SL-1");
  EXPECT_EQ(events[2].name, "short-locate-destinations");
  EXPECT_EQ(payload_of(events[2]), nlohmann::json({"LOC1", "LOC2"}));
}

TEST_F(StreamLoopTest, DepthOfTheActiveSymbolGoesOutAsDelivered) {
  struct Case {
    const char* name;
    std::optional<std::string> active;
    std::string symbol;
    std::vector<core::DepthLevel> bids;
    std::vector<core::DepthLevel> asks;
    bool emitted;
    nlohmann::json best_bid, best_ask, spread;
  };
  const std::vector<Case> cases{
      {"bids only, unsorted", "AAPL", "AAPL", {level(100.25, 300, {{"NSDQ", 200}, {"ARCA", 100}}), level(100.5, 100)}, {},
       true, 100.25, nullptr, nullptr},
      {"no levels", "AAPL", "AAPL", {}, {}, true, nullptr, nullptr, nullptr},
      {"both sides", "AAPL", "AAPL", {level(100.0, 1)}, {level(100.5, 2)}, true, 100.0, 100.5, 0.5},
      {"another symbol", "AAPL", "MSFT", {level(1.0, 1)}, {}, false, nullptr, nullptr, nullptr},
      {"letter case differs", "AAPL", "aapl", {level(1.0, 1)}, {}, false, nullptr, nullptr, nullptr},
      {"no active symbol", std::nullopt, "AAPL", {level(1.0, 1)}, {}, false, nullptr, nullptr, nullptr},
  };
  state->market_depth.blocking_lock()->l2_total_volume = 1234.0;
  state->market_depth.blocking_lock()->l2_vwap = 100.125;
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink->clear();
    state->market_depth.blocking_lock()->l2_symbol = c.active;
    core::BrokerEvent::MarketDepth depth{c.symbol, c.bids, c.asks};
    push_and_settle({depth});
    EXPECT_EQ(sink->count("state-update"), 0u);
    ASSERT_EQ(sink->count("depth-update"), c.emitted ? 1u : 0u);
    if (!c.emitted) continue;
    const auto event = *sink->last("depth-update");
    EXPECT_EQ(event.target, core::EventTarget::main_window());
    const auto p = payload_of(event);
    EXPECT_EQ(p["best_bid"], c.best_bid);
    EXPECT_EQ(p["best_ask"], c.best_ask);
    EXPECT_EQ(p["spread"], c.spread);
    EXPECT_EQ(p["update_count"], 0);
    EXPECT_EQ(p["total_volume"], 1234.0);
    EXPECT_EQ(p["vwap"], 100.125);
    ASSERT_EQ(p["bids"].size(), c.bids.size());
    for (std::size_t i = 0; i < c.bids.size(); ++i) EXPECT_EQ(p["bids"][i]["price"], c.bids[i].price);
    if (!c.bids.empty() && !c.bids[0].exchanges.empty()) {
      EXPECT_EQ(p["bids"][0]["exchanges"], nlohmann::json::parse(R"([["NSDQ",200],["ARCA",100]])"));
      EXPECT_EQ(p["bids"][0]["total_size"], 300);
    }
    EXPECT_EQ(p["asks"].size(), c.asks.size());
  }
}

TEST_F(StreamLoopTest, TradesOfTheActiveSymbolMoveTheVwap) {
  struct Case {
    const char* name;
    core::BrokerEvent::Trade trade;
    bool emitted;
    double value_sum, size_sum, vwap;
  };
  const std::vector<Case> cases{
      {"first trade", trade("AAPL", 10.0, 100), true, 1000.0, 100.0, 10.0},
      {"second trade", trade("AAPL", 20.0, 100), true, 3000.0, 200.0, 15.0},
      {"another symbol", trade("MSFT", 99.0, 100), false, 3000.0, 200.0, 15.0},
      {"size sum back to 0", trade("AAPL", 20.0, -200), true, -1000.0, 0.0, 15.0},
  };
  state->market_depth.blocking_lock()->l2_symbol = std::optional<std::string>("AAPL");
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink->clear();
    push_and_settle({c.trade});
    EXPECT_EQ(sink->count("state-update"), 0u);
    EXPECT_EQ(state->market_depth.blocking_lock()->vwap_price_volume_sum, c.value_sum);
    EXPECT_EQ(state->market_depth.blocking_lock()->vwap_volume_sum, c.size_sum);
    EXPECT_EQ(state->market_depth.blocking_lock()->l2_vwap, c.vwap);
    ASSERT_EQ(sink->count("trade-update"), c.emitted ? 1u : 0u);
    if (!c.emitted) continue;
    EXPECT_EQ(sink->last("trade-update")->target, core::EventTarget::main_window());
    EXPECT_EQ(payload_of(*sink->last("trade-update")),
              nlohmann::json({{"time", "17:13:20.123"}, {"price", c.trade.price}, {"size", c.trade.size},
                              {"exchange", "NSDQ"}}));
  }
}

TEST_F(StreamLoopTest, QuoteVolumesOfTheActiveSymbolSetTheTotalVolume) {
  auto quote = [](std::string symbol, std::optional<std::int64_t> volume) {
    core::PriceQuote q;
    q.symbol = std::move(symbol);
    q.bid = 1.0;
    q.volume = volume;
    return core::BrokerEvent::PriceUpdate{q};
  };
  state->market_depth.blocking_lock()->l2_symbol = std::optional<std::string>("AAPL");
  state->market_depth.blocking_lock()->l2_total_volume = 7.0;
  start();
  push_and_settle({quote("AAPL", std::nullopt)});
  EXPECT_EQ(state->market_depth.blocking_lock()->l2_total_volume, 7.0);
  push_and_settle({quote("MSFT", 900)});
  EXPECT_EQ(state->market_depth.blocking_lock()->l2_total_volume, 7.0);
  push_and_settle({quote("AAPL", 5000)});
  EXPECT_EQ(state->market_depth.blocking_lock()->l2_total_volume, 5000.0);
  // Quotes change the snapshot's prices whatever the symbol.
  EXPECT_EQ(sink->count("state-update"), 3u);
}

TEST_F(StreamLoopTest, WithoutASnapshotEventsAreDroppedAfterTheirOwnStep) {
  state->market_depth.blocking_lock()->l2_symbol = std::optional<std::string>("AAPL");
  start(std::nullopt);
  core::BrokerEvent::Orders orders{"ACC", {order_of("O-1")}};
  core::BrokerEvent::MarketDepth depth{"AAPL", {level(1.0, 1)}, {}};
  push_and_settle({orders, depth});
  EXPECT_EQ(sink->count("state-update"), 0u);
  EXPECT_EQ(sink->count("depth-update"), 1u);
  EXPECT_FALSE(read(state->trading_state));
}

TEST_F(StreamLoopTest, HowTheLoopEnds) {
  struct Case {
    const char* name;
    bool stop_first;
    bool start_fails;
    bool tells_front_end;
    bool closed_line;
  };
  for (const auto& c : {Case{"the broker closes the channel", false, false, true, true},
                        Case{"a stop, then the broker closes", true, false, false, true},
                        Case{"the stream does not start", false, true, true, false}}) {
    SCOPED_TRACE(c.name);
    sink->clear();
    broker = std::make_shared<FakeBroker>();
    state->broker.mark_connected(StreamLoopStop{});
    if (c.start_fails) broker->fail_stream_start(core::CoreError::websocket("handshake refused"));
    ::testing::internal::CaptureStderr();
    start();
    if (!c.start_fails) {
      ASSERT_TRUE(testkit::eventually([&] { return broker->stream_started(); }));
    }
    if (c.stop_first) state->broker.request_stop();
    broker->close_stream();
    ASSERT_TRUE(loop.blocking_join());
    const auto err = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(err.find("[stream] Broker streaming channel disconnected (server closed connection)\n") !=
                  std::string::npos,
              c.closed_line)
        << err;
    EXPECT_EQ(err.find("[stream] Unexpected broker disconnect — notifying frontend\n") != std::string::npos,
              c.tells_front_end)
        << err;
    EXPECT_EQ(state->broker.broker_connected(), !c.tells_front_end);
    if (c.tells_front_end) {
      ASSERT_EQ(sink->count("connection-status"), 1u);
      EXPECT_TRUE(sink->last("connection-status")->target.is_all_windows());
      EXPECT_EQ(payload_of(*sink->last("connection-status")),
                nlohmann::json({{"connected", false},
                                {"account", nullptr},
                                {"status", "Disconnected (server closed connection)"}}));
    } else {
      EXPECT_TRUE(sink->events().empty());
    }
  }
}

TEST_F(StreamLoopTest, AStopIsSeenWithinTheReceiveTimeoutAndStopsWhatFollows) {
  start();
  ASSERT_TRUE(testkit::eventually([&] { return broker->stream_started(); }));
  state->broker.request_stop();
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(testkit::eventually([&] { return loop.is_finished(); }, 2s));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  EXPECT_TRUE(sink->events().empty());

  // A loop whose own stop is raised ignores the event it receives, even with the shared flag cleared again.
  broker = std::make_shared<FakeBroker>();
  state->broker.mark_connected(StreamLoopStop{});
  stop.raise();
  core::BrokerEvent::Orders orders{"ACC", {order_of("O-1")}};
  ASSERT_TRUE(broker->push(orders));
  start();
  ASSERT_TRUE(loop.blocking_join());
  EXPECT_TRUE(read(state->trading_state)->orders.empty());
  EXPECT_TRUE(sink->events().empty());
}

TEST(NewYorkTradeTime, ShowsTheTimeOfDayInNewYork) {
  struct Case {
    std::int64_t ms;
    const char* expected;
  };
  const std::vector<Case> cases{
      {1'700'000'000'123, "17:13:20.123"},  // 14 November 2023, standard time
      {1'720'967'400'250, "10:30:00.250"},  // 14 July 2024 14:30:00.250 UTC, daylight time
      {1'705'242'600'250, "09:30:00.250"},  // 14 January 2024 14:30:00.250 UTC
      {0, "19:00:00.000"},
      {-1000, "18:59:59.000"},
      {-1, ""},
      {std::numeric_limits<std::int64_t>::max(), ""},
      {std::numeric_limits<std::int64_t>::min(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(new_york_trade_time(c.ms), c.expected) << c.ms;
}

TEST(QuotedList, WritesEachNameQuoted) {
  EXPECT_EQ(quoted_list({}), "[]");
  EXPECT_EQ(quoted_list({"LOC1", "LOC2"}), R"(["LOC1", "LOC2"])");
  EXPECT_EQ(quoted_list({"a\"b\\c\n"}), R"(["a\"b\\c\n"])");
}

}  // namespace
}  // namespace orvane::app::testing
