/*
 * Runs the broker stream loop on a runtime thread against a fake broker and checks what comes out:
 * events in a recording sink, changes in the shared state, rows in the order log and lines on
 * stderr. The fixture puts a snapshot in place, starts the loop and feeds it through the broker's
 * channel. The test thread and the loop share that state, so tests read it under its locks and
 * only after a marker event shows that the loop has finished the batch. Events pushed before the
 * start wait together and test batching; events pushed after it test single steps. Tests that end
 * the loop themselves join it before they look at the result. The last tests check two text
 * helpers without a loop.
 */
#include "app/trading/broker_stream_loop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <mutex>
#include <string>
#include <thread>

#include "core/state/front_end_events.hpp"
#include "trading/broker_lifecycle_fixture.hpp"

namespace orvane::app::testing {
namespace {

// The size is not summed from the exchange list: a caller that gives both keeps them consistent,
// as 300 with 200 and 100.
core::DepthLevel level(double price, std::int64_t size, std::vector<core::ExchangeSize> exchanges = {}) {
  return core::DepthLevel{price, size, std::move(exchanges)};
}

// The default time shows as 17:13:20.123 in New York, and that text and the exchange are what the
// trade-update test expects.
core::BrokerEvent::Trade trade(std::string symbol, double price, double size, std::int64_t time = 1'700'000'000'123) {
  return core::BrokerEvent::Trade{std::move(symbol), "NSDQ", time, price, size};
}

core::BrokerEvent::PriceUpdate price(std::string symbol, double bid) {
  core::PriceQuote q;
  q.symbol = std::move(symbol);
  q.bid = bid;
  return core::BrokerEvent::PriceUpdate{q};
}

// Holds one loop at a time. A test that starts a second one must have joined the first, because
// the new handle takes the place of the old one.
class StreamLoopTest : public ::testing::Test {
 protected:
  // The loop emits into `to`, the recording sink unless a test gives its own.
  void start(std::optional<core::AppState> initial = snapshot_with_account("ACC"),
             std::shared_ptr<core::EventSink> to = nullptr) {
    {
      // The snapshot is in place before the job is spawned, so the first event already meets it.
      // The inner scope gives the lock back before the loop needs it.
      auto snapshot = state->trading_state.blocking_lock();
      *snapshot = std::move(initial);
    }
    // The receive timeout bounds how long an idle loop takes to notice a stop.
    StreamLoopOptions options{200ms};
    // A batch's "state-update" follows its last event's own emissions: a settle waits for the batch's end.
    options.batch_done = [sink = sink, settled = settled] {
      // Runs on the loop's thread. It looks at the fixture's own sink even when the loop emits
      // into another one, so a test that passes its own sink gets no marker here and cannot use
      // push_and_settle.
      auto last = sink->last("short-locate-destinations");
      std::lock_guard lock(settled->mutex);
      settled->after = last ? last->payload : "";
    };
    // The job owns copies of the shared pointers instead of a reference to the fixture. It is
    // mutable because the stream is moved out of it into the loop.
    auto job = [to = to ? to : sink, state = state, stream = broker->stream(), stop = stop,
                options = std::move(options)]() mutable {
      broker_stream_loop(to, state, std::move(stream), stop, options);
    };
    loop = rt.spawn_blocking(std::move(job));
  }
  template <class T>
  void set(runtime::AsyncMutex<T>& member, T value) {
    auto held = member.blocking_lock();
    *held = std::move(value);
  }
  // Returns a copy made under the lock, so the caller can examine it while the loop goes on
  // changing the original.
  template <class T>
  T read(runtime::AsyncMutex<T>& member) {
    auto held = member.blocking_lock();
    return *held;
  }
  // Pushes the events and then a marker that always reaches the front end, and waits until the marker has.
  void push_and_settle(std::vector<core::BrokerEvent> events) {
    // Static, so a name is not used twice in one process. The number only grows, so a new name is
    // never found inside an older marker: SETTLE-12 is not part of SETTLE-1.
    static int marker = 0;
    const std::string name = "SETTLE-" + std::to_string(++marker);
    // A failed assertion leaves only this helper, and the calling test runs on.
    for (auto& e : events) ASSERT_TRUE(broker->push(std::move(e)));
    // Pushed last, so everything before it has been handled once it is seen. Destinations do not
    // touch the snapshot, so the marker adds no state-update to the counts.
    core::BrokerEvent::ShortLocateDestinations settle{{name}};
    ASSERT_TRUE(broker->push(settle));
    ASSERT_TRUE(testkit::eventually([&] {
      // Pairs with the lock in batch_done, which writes the text from the loop's thread.
      std::lock_guard lock(settled->mutex);
      return settled->after.find(name) != std::string::npos;
    }));
  }
  // The stop comes before the close. The other way round the loop could take the closed channel
  // for a lost connection and send a connection-status.
  void end_loop() {
    state->broker.request_stop();
    broker->close_stream();
    ASSERT_TRUE(loop.blocking_join());
  }
  void TearDown() override {
    // A test that never started a loop, or has already seen it end, leaves nothing to stop here.
    if (loop.valid() && !loop.is_finished()) end_loop();
  }

  std::shared_ptr<testkit::RecordingSink> sink = std::make_shared<testkit::RecordingSink>();
  // The last settle marker emitted when the loop last finished a batch.
  struct Settled {
    std::mutex mutex;
    std::string after;
  };
  std::shared_ptr<Settled> settled = std::make_shared<Settled>();
  std::shared_ptr<SharedAppState> state = std::make_shared<SharedAppState>(core::Orvane2Config{});
  std::shared_ptr<FakeBroker> broker = std::make_shared<FakeBroker>();
  // Each start() passes this on, so raising it beforehand gives a loop that is already stopped
  // when its first event arrives.
  StreamLoopStop stop;
  runtime::JoinHandle<void> loop;
  // Declared last and so destroyed first, while the fixture still holds the state, the broker and
  // the sink.
  runtime::Runtime rt{runtime::RuntimeOptions{2, 16, std::chrono::milliseconds(1000), std::chrono::milliseconds(5000)}};
};

TEST_F(StreamLoopTest, OrdersGoToTheLogAndTheSnapshot) {
  TempDir dir;
  auto logger = start_order_logger(dir.path() / "orders.db", [](std::string_view) {});
  ASSERT_TRUE(logger) << logger.error();
  // Stored before the start, so the first order list already finds the log.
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
  // The logger writes on its own schedule, so the rows are polled for; the settle covers only the
  // loop's part.
  EXPECT_TRUE(testkit::eventually([&] { return read_rows(dir.path() / "orders.db").size() == 2; }));
  stop_order_logger(*logger);
}

core::Position long_aapl(double quantity) {
  core::Position p;
  p.symbol = "AAPL";
  p.quantity = quantity;
  return p;
}

// A sell of 10 AAPL in the account of the snapshot, which matches the long position of 10 and the
// close that the test books.
core::Order close_order(std::string id, std::string status) {
  core::Order o = order_of(std::move(id), "ACC");
  o.instrument = "AAPL";
  o.side = "SELL";
  o.quantity = 10;
  o.status = std::move(status);
  return o;
}

// What a close in flight learns it learns from each event as it is applied, not from the state a later close
// happens to find: an order's end can be gone from the next full list, a position can grow before it falls.
TEST_F(StreamLoopTest, ClosesInFlightFollowEveryOrderAndPositionEvent) {
  auto initial = snapshot_with_account("ACC");
  initial.positions = {long_aapl(10)};
  start(initial);
  // Needs the snapshot that start() puts in place, since it dereferences the optional. The booking
  // covers the whole position of 10 and is made under the snapshot's lock, so no event can change
  // the position meanwhile.
  const auto book = [&] {
    auto snapshot = state->trading_state.blocking_lock();
    (void)state->closes_in_flight.book(**snapshot, state->broker.generation(), "AAPL", 10, 10);
  };

  book();
  // The cancelled order is in the first list only. Judged by the last, empty list, C-1 would just
  // be missing and the close would have no known end.
  push_and_settle(
      {core::BrokerEvent::Orders{"ACC", {close_order("C-1", "CANCELLED")}}, core::BrokerEvent::Orders{"ACC", {}}});
  EXPECT_EQ(state->closes_in_flight.in_flight("AAPL"), 0);

  book();
  // The position goes from 10 to 15 to 5. The fall from 15 is 10 and covers the whole close, while
  // a comparison of 10 with 5 would see only half of it.
  push_and_settle(
      {core::BrokerEvent::Positions{"ACC", {long_aapl(15)}}, core::BrokerEvent::Positions{"ACC", {long_aapl(5)}}});
  EXPECT_EQ(state->closes_in_flight.in_flight("AAPL"), 0);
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
  // The update, the destinations, the settle marker and the state-update make four.
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events[0].name, "short-locate-update");
  EXPECT_TRUE(events[0].target.is_all_windows());
  EXPECT_EQ(payload_of(events[0])["id"], "SL-1");
  EXPECT_EQ(payload_of(events[0])["status"], "QUOTED");
  // The update changes the snapshot, the destinations do not: one state-update, after the update went out.
  ASSERT_EQ(sink->count("state-update"), 1u);
  // Where the state-update lands depends on how the events fell into batches. Without it, the
  // destinations are at index 1 in either case.
  std::erase_if(events, [](const auto& e) { return e.name == "state-update"; });
  EXPECT_EQ(events[1].name, "short-locate-destinations");
  EXPECT_TRUE(events[1].target.is_all_windows());
  EXPECT_EQ(payload_of(events[1]), nlohmann::json({"LOC1", "LOC2"}));
  EXPECT_EQ(payload_of(*sink->last("state-update"))["state"]["short_locate_requests"][0]["id"], "SL-1");
}

TEST_F(StreamLoopTest, DepthOfTheActiveSymbolGoesOutAsDelivered) {
  struct Case {
    const char* name;
    std::optional<std::string> active;
    std::string symbol;
    std::vector<core::DepthLevel> bids;
    std::vector<core::DepthLevel> asks;
    bool emitted;
    // JSON values, so that null can stand for a side without levels. The spread is a number only
    // when both sides have a level: 100.5 - 100.0 = 0.5.
    nlohmann::json best_bid, best_ask, spread;
  };
  // The first case delivers 100.25 before 100.5 and expects 100.25, so the best bid is the first
  // level delivered and not the highest. Symbols must match exactly, letter case included. The
  // prices in the rows that emit nothing are not checked.
  const std::vector<Case> cases{
      {"bids only, unsorted",
       "AAPL",
       "AAPL",
       {level(100.25, 300, {{"NSDQ", 200}, {"ARCA", 100}}), level(100.5, 100)},
       {},
       true,
       100.25,
       nullptr,
       nullptr},
      {"no levels", "AAPL", "AAPL", {}, {}, true, nullptr, nullptr, nullptr},
      {"both sides", "AAPL", "AAPL", {level(100.0, 1)}, {level(100.5, 2)}, true, 100.0, 100.5, 0.5},
      {"another symbol", "AAPL", "MSFT", {level(1.0, 1)}, {}, false, nullptr, nullptr, nullptr},
      {"letter case differs", "AAPL", "aapl", {level(1.0, 1)}, {}, false, nullptr, nullptr, nullptr},
      {"no active symbol", std::nullopt, "AAPL", {level(1.0, 1)}, {}, false, nullptr, nullptr, nullptr},
  };
  // A depth message takes the total volume and the VWAP from the session and does not compute
  // them, so both must come out as set here.
  state->market_depth.blocking_lock()->l2_total_volume = 1234.0;
  state->market_depth.blocking_lock()->l2_vwap = 100.125;
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink->clear();
    // The case before has settled, so none of its depth events can meet the new symbol.
    state->market_depth.blocking_lock()->l2_symbol = c.active;
    // The page has heard that the session of the active symbol is live.
    const core::L2ConnectionStatusPayload live{true, c.active, std::string("broker"), std::string("l2")};
    state->market_depth.connection_word.tell(live, [] {});
    core::BrokerEvent::MarketDepth depth{c.symbol, c.bids, c.asks};
    push_and_settle({depth});
    // Depth goes straight to the page and leaves the snapshot alone.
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
    // Compared index by index, which also shows that the levels were not sorted on the way.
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
  // The rows build on each other, since the sums stay in the session. 10 x 100 gives 1000 / 100 =
  // 10; adding 20 x 100 gives 3000 / 200 = 15. The last row takes off 20 x 200, which leaves -1000
  // over a size of 0: the sums still move, but the VWAP stays at 15 because there is nothing to
  // divide by.
  const std::vector<Case> cases{
      {"first trade", trade("AAPL", 10.0, 100), true, 1000.0, 100.0, 10.0},
      {"second trade", trade("AAPL", 20.0, 100), true, 3000.0, 200.0, 15.0},
      {"another symbol", trade("MSFT", 99.0, 100), false, 3000.0, 200.0, 15.0},
      {"size sum back to 0", trade("AAPL", 20.0, -200), true, -1000.0, 0.0, 15.0},
  };
  state->market_depth.blocking_lock()->l2_symbol = std::optional<std::string>("AAPL");
  state->market_depth.connection_word.tell({true, "AAPL", std::string("broker"), std::string("l2")}, [] {});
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
    // The trade's time is 22:13:20.123 UTC, which is five hours earlier in New York in November.
    EXPECT_EQ(payload_of(*sink->last("trade-update")),
              nlohmann::json(
                  {{"time", "17:13:20.123"}, {"price", c.trade.price}, {"size", c.trade.size}, {"exchange", "NSDQ"}}));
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
  state->market_depth.connection_word.tell({true, "AAPL", std::string("broker"), std::string("l2")}, [] {});
  // A value that none of the quotes carries, so a total that was left alone can be told from one
  // that was set.
  state->market_depth.blocking_lock()->l2_total_volume = 7.0;
  start();
  // Each quote is settled by itself and so ends a batch of its own, which is why three
  // state-updates are counted at the end. A quote without a volume keeps the 7, and so does one
  // for another symbol. The last one replaces the total: 5000, not 5007.
  push_and_settle({quote("AAPL", std::nullopt)});
  EXPECT_EQ(state->market_depth.blocking_lock()->l2_total_volume, 7.0);
  push_and_settle({quote("MSFT", 900)});
  EXPECT_EQ(state->market_depth.blocking_lock()->l2_total_volume, 7.0);
  push_and_settle({quote("AAPL", 5000)});
  EXPECT_EQ(state->market_depth.blocking_lock()->l2_total_volume, 5000.0);
  // Quotes change the snapshot's prices whatever the symbol.
  EXPECT_EQ(sink->count("state-update"), 3u);
}

// A teardown unsubscribes at the broker, but what it pushed before that may still be on its way: none of it is
// the new session's, nor the gone one's for the page to show.
TEST_F(StreamLoopTest, PushesOfATornDownSessionAreDropped) {
  core::PriceQuote quote;
  quote.symbol = "AAPL";
  quote.bid = 1.0;
  quote.volume = 5000;
  {
    // The scope matters: a guard still held during the settle would block the loop on this lock
    // while the test waits for the loop.
    auto session = state->market_depth.blocking_lock();
    // The symbol stays set and matches the events, so only the torn_down flag can be the reason
    // they are dropped.
    session->l2_symbol = std::optional<std::string>("AAPL");
    session->torn_down = true;
  }
  start();
  // One event of each kind that would change the session: the trade its sums and VWAP, the quote
  // its total volume, the depth what the page shows.
  push_and_settle({trade("AAPL", 10.0, 100), core::BrokerEvent::MarketDepth{"AAPL", {level(10.0, 1)}, {}},
                   core::BrokerEvent::PriceUpdate{quote}});
  EXPECT_EQ(sink->count("trade-update"), 0u);
  EXPECT_EQ(sink->count("depth-update"), 0u);
  {
    auto session = state->market_depth.blocking_lock();
    EXPECT_EQ(session->vwap_volume_sum, 0.0);
    EXPECT_EQ(session->l2_vwap, 0.0);
    EXPECT_EQ(session->l2_total_volume, 0.0);
    // The next connect of the symbol takes its pushes again.
    session->torn_down = false;
  }
  push_and_settle({trade("AAPL", 10.0, 100)});
  EXPECT_EQ(sink->count("trade-update"), 1u);
}

// Events that wait together: each one's own step and emissions at once and in order, then one "state-update"
// with the state after the last of them, the same state the snapshot holds.
TEST_F(StreamLoopTest, EventsWaitingTogetherGiveOneStateUpdateWithTheLastState) {
  TempDir dir;
  auto logger = start_order_logger(dir.path() / "orders.db", [](std::string_view) {});
  ASSERT_TRUE(logger) << logger.error();
  state->broker.store_order_log(*logger);
  state->market_depth.blocking_lock()->l2_symbol = std::optional<std::string>("AAPL");
  state->market_depth.connection_word.tell({true, "AAPL", std::string("broker"), std::string("l2")}, [] {});
  core::ShortLocateRequest pending;
  pending.id = "SL-1";
  pending.symbol = "TSLA";
  pending.status = core::ShortLocateStatus::Pending;
  auto quoted = pending;
  quoted.status = core::ShortLocateStatus::Quoted;
  // In the channel before the loop starts, so that the loop finds all of them waiting.
  std::vector<core::BrokerEvent> burst{price("AAPL", 1.0),
                                       core::BrokerEvent::ShortLocateUpdate{pending},
                                       core::BrokerEvent::Orders{"ACC", {order_of("O-1")}},
                                       core::BrokerEvent::MarketDepth{"AAPL", {level(1.0, 1)}, {}},
                                       trade("AAPL", 1.5, 10),
                                       core::BrokerEvent::Orders{"ACC", {order_of("O-2")}},
                                       core::BrokerEvent::ShortLocateUpdate{quoted},
                                       price("AAPL", 2.0)};
  for (auto& e : burst) ASSERT_TRUE(broker->push(std::move(e)));
  start();
  // Sends the marker alone. It may join the burst's batch or a later one, and adds no state-update
  // either way.
  push_and_settle({});

  std::vector<std::string> names;
  for (const auto& e : sink->events()) {
    if (e.name != "short-locate-destinations") names.push_back(e.name);
  }
  // Prices and orders have no event of their own here and show only in the state-update. The
  // locate updates, the depth and the trade keep the order in which they were pushed.
  EXPECT_EQ(names, (std::vector<std::string>{"short-locate-update", "depth-update", "trade-update",
                                             "short-locate-update", "state-update"}));
  const auto locates = sink->events_named("short-locate-update");
  ASSERT_EQ(locates.size(), 2u);
  EXPECT_EQ(payload_of(locates[0])["status"], "PENDING");
  EXPECT_EQ(payload_of(locates[1])["status"], "QUOTED");

  const auto update = *sink->last("state-update");
  EXPECT_EQ(update.target, core::EventTarget::main_window());
  EXPECT_EQ(payload_of(update)["state"]["prices"]["AAPL"]["bid"], 2.0);
  EXPECT_EQ(payload_of(update)["state"]["short_locate_requests"][0]["status"], "QUOTED");
  // A second sink turns the final snapshot into the same message, so comparing the whole payload
  // catches any field that was left behind.
  testkit::RecordingSink now;
  (void)core::emit_state_update(now, *read(state->trading_state));
  EXPECT_EQ(update.payload, now.last("state-update")->payload);
  // Each order list reached the log on its own.
  EXPECT_TRUE(testkit::eventually([&] { return read_rows(dir.path() / "orders.db").size() == 2; }));
  stop_order_logger(*logger);
}

// A rate the loop cannot keep up with still moves the page: a batch ends after a bounded number of events.
TEST_F(StreamLoopTest, ABurstLongerThanABatchStillGivesUpdatesInOrder) {
  constexpr int kBurst = 2000;
  // The bid is the event's number, so each update tells how far the loop had come when it was
  // sent.
  for (int i = 1; i <= kBurst; ++i) ASSERT_TRUE(broker->push(price("AAPL", i)));
  start();
  push_and_settle({});
  const auto updates = sink->events_named("state-update");
  ASSERT_GT(updates.size(), 1u);
  // Fewer than 200 updates for 2000 events, so a batch holds more than ten of them on average.
  EXPECT_LT(updates.size(), static_cast<std::size_t>(kBurst / 10));
  double previous = 0;
  for (const auto& u : updates) {
    const double bid = payload_of(u)["state"]["prices"]["AAPL"]["bid"];
    // Strictly rising, so an update that is repeated or out of order fails here.
    EXPECT_GT(bid, previous);
    previous = bid;
  }
  // The last update carries the last event, so the end of the burst is not lost between batches.
  EXPECT_EQ(previous, kBurst);
}

// A stop seen in the middle of a batch: what was applied before it still goes out, the event that found it
// and those behind it are neither logged nor applied.
TEST_F(StreamLoopTest, AStopInsideABatchEmitsWhatWasAppliedAndNothingAfter) {
  auto gated = std::make_shared<GatedSink>("GATE");
  // The gate works only if the trade is emitted, and for that its symbol must be the active one.
  state->market_depth.blocking_lock()->l2_symbol = std::optional<std::string>("AAPL");
  state->market_depth.connection_word.tell({true, "AAPL", std::string("broker"), std::string("l2")}, [] {});
  TempDir dir;
  auto logger = start_order_logger(dir.path() / "orders.db", [](std::string_view) {});
  ASSERT_TRUE(logger) << logger.error();
  state->broker.store_order_log(*logger);
  // The exchange carries the gate's name, so the trade's own emission is what holds the loop,
  // between the two order lists.
  core::BrokerEvent::Trade gate{"AAPL", "GATE", 1'700'000'000'123, 1.0, 1.0};
  std::vector<core::BrokerEvent> burst{core::BrokerEvent::Orders{"ACC", {order_of("O-1")}}, gate,
                                       core::BrokerEvent::Orders{"ACC", {order_of("O-2")}}};
  for (auto& e : burst) ASSERT_TRUE(broker->push(std::move(e)));
  start(snapshot_with_account("ACC"), gated);
  ASSERT_TRUE(testkit::eventually([&] { return gated->blocked() == 1; }));
  // Raised while the loop is held in the sink, after O-1 was applied and before O-2 is looked at.
  // Opening the gate first would let O-2 through before the stop.
  state->broker.request_stop();
  gated->open();
  ASSERT_TRUE(loop.blocking_join());

  ASSERT_EQ(gated->recording.count("state-update"), 1u);
  const auto orders = payload_of(*gated->recording.last("state-update"))["state"]["orders"];
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0]["orderId"], "O-1");
  ASSERT_EQ(read(state->trading_state)->orders.size(), 1u);
  // Every batch the loop sent is queued by now; the logger writes them well within the wait.
  EXPECT_TRUE(testkit::eventually([&] { return read_rows(dir.path() / "orders.db").size() == 1; }));
  // The poll ends as soon as there is one row. The pause gives a wrongly logged O-2 time to appear
  // before the second count.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(read_rows(dir.path() / "orders.db").size(), 1u);
  stop_order_logger(*logger);
}

TEST_F(StreamLoopTest, WithoutASnapshotEventsAreDroppedAfterTheirOwnStep) {
  state->market_depth.blocking_lock()->l2_symbol = std::optional<std::string>("AAPL");
  state->market_depth.connection_word.tell({true, "AAPL", std::string("broker"), std::string("l2")}, [] {});
  start(std::nullopt);
  core::BrokerEvent::Orders orders{"ACC", {order_of("O-1")}};
  core::BrokerEvent::MarketDepth depth{"AAPL", {level(1.0, 1)}, {}};
  // Depth works on the market depth session, which exists without a snapshot, so it still goes
  // out. The orders have nothing to be applied to, and the loop does not create a snapshot for
  // them.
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
  // The closed line on stderr tells only that the channel closed, so it appears after a stop as
  // well. The front end hears of an end that nobody asked for, and that includes a stream that
  // never started.
  for (const auto& c : {Case{"the broker closes the channel", false, false, true, true},
                        Case{"a stop, then the broker closes", true, false, false, true},
                        Case{"the stream does not start", false, true, true, false}}) {
    SCOPED_TRACE(c.name);
    sink->clear();
    // A new broker for each case, since the last one's stream is closed. Marking it connected also
    // clears the stop and the lost connection that the case before left in the shared state.
    broker = std::make_shared<FakeBroker>();
    state->broker.mark_connected(StreamLoopStop{});
    if (c.start_fails) broker->fail_stream_start(core::CoreError::websocket("handshake refused"));
    ::testing::internal::CaptureStderr();
    start();
    // The stop and the close must meet a running loop, so the test waits for the stream first. A
    // failing start has nothing to wait for.
    if (!c.start_fails) {
      ASSERT_TRUE(testkit::eventually([&] { return broker->stream_started(); }));
    }
    if (c.stop_first) state->broker.request_stop();
    broker->close_stream();
    // Joined before the captured stderr is read, so that everything the loop wrote is in it.
    ASSERT_TRUE(loop.blocking_join());
    const auto err = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(
        err.find("[stream] Broker streaming channel disconnected (server closed connection)\n") != std::string::npos,
        c.closed_line)
        << err;
    EXPECT_EQ(err.find("[stream] Unexpected broker disconnect — notifying frontend\n") != std::string::npos,
              c.tells_front_end)
        << err;
    // Only an unexpected end clears the connected flag; after a stop the loop leaves it as it was.
    EXPECT_EQ(state->broker.broker_connected(), !c.tells_front_end);
    if (c.tells_front_end) {
      ASSERT_EQ(sink->count("connection-status"), 1u);
      EXPECT_TRUE(sink->last("connection-status")->target.is_all_windows());
      EXPECT_EQ(
          payload_of(*sink->last("connection-status")),
          nlohmann::json(
              {{"connected", false}, {"account", nullptr}, {"status", "Disconnected (server closed connection)"}}));
    } else {
      EXPECT_TRUE(sink->events().empty());
    }
  }
}

TEST_F(StreamLoopTest, AStopIsSeenWithinTheReceiveTimeoutAndStopsWhatFollows) {
  start();
  ASSERT_TRUE(testkit::eventually([&] { return broker->stream_started(); }));
  // The channel is open and empty, so no event wakes the loop: it sees the flag when its 200 ms
  // receive runs out. The limit of one second leaves room for a slow machine.
  state->broker.request_stop();
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(testkit::eventually([&] { return loop.is_finished(); }, 2s));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  EXPECT_TRUE(sink->events().empty());

  // A loop whose own stop is raised ignores the event it receives, even with the shared flag cleared again.
  broker = std::make_shared<FakeBroker>();
  state->broker.mark_connected(StreamLoopStop{});
  // The shared flag is clear by now, so this stop alone must keep the waiting order out of the
  // snapshot.
  stop.raise();
  core::BrokerEvent::Orders orders{"ACC", {order_of("O-1")}};
  ASSERT_TRUE(broker->push(orders));
  start();
  ASSERT_TRUE(loop.blocking_join());
  EXPECT_TRUE(read(state->trading_state)->orders.empty());
  EXPECT_TRUE(sink->events().empty());
}

// A broker's thread that runs until it is told to stop or, when it ignores the stop, until its receiver is gone.
class ThreadedStream : public core::BrokerStream {
 public:
  // Shared by the test, the stream and the thread, so the flags stay valid whichever of them ends
  // last.
  struct Progress {
    std::atomic<bool> stop{false};
    std::atomic<bool> sent{false};
    std::atomic<bool> ended{false};
    std::atomic<bool> released{false};  // lets the thread go when a test fails
  };
  ThreadedStream(std::shared_ptr<Progress> progress, bool ends_on_stop)
      : progress_(std::move(progress)), ends_on_stop_(ends_on_stop) {}

  core::BrokerResult<core::BrokerStreamStart> start() override {
    auto [tx, rx] = runtime::unbounded_channel<core::BrokerEvent>();
    // The thread owns the only sender. A send fails once the receiver is gone, and that ends the
    // loop even when the thread ignores its stop.
    std::thread thread([tx = std::move(tx), p = progress_, on_stop = ends_on_stop_]() mutable {
      // Paced, so as not to flood the loop: a Tick only makes it look at its stop.
      while (!(on_stop && p->stop) && !p->released && tx.send(core::BrokerEvent{core::BrokerEvent::Tick{}})) {
        p->sent = true;
        std::this_thread::sleep_for(1ms);
      }
      p->ended = true;
    });
    // The stop callback sets the flag in both variants; a thread built to ignore it just does not
    // look.
    return core::BrokerStreamStart{std::move(rx),
                                   core::StreamThread(std::move(thread), [p = progress_] { p->stop = true; })};
  }

 private:
  std::shared_ptr<Progress> progress_;
  bool ends_on_stop_;
};

// Whoever ends the stream waits for the broker's thread, so nothing of the connection outlives the loop's job;
// the receiver goes first, for a thread that ends only at its first failed send.
TEST_F(StreamLoopTest, TheLoopEndsOnlyOnceTheBrokersThreadHasEnded) {
  for (const bool ends_on_stop : {true, false}) {
    SCOPED_TRACE(ends_on_stop ? "the thread ends on its stop" : "the thread ends when its receiver is gone");
    // The loop gets the same stop that is registered with the broker state, and a new one each
    // round, so the first round's stop does not end the second.
    state->broker.mark_connected(stop = StreamLoopStop{});
    auto progress = std::make_shared<ThreadedStream::Progress>();
    // Built by hand because start() takes its stream from the fake broker.
    auto job = [sink = sink, state = state, stream = std::make_unique<ThreadedStream>(progress, ends_on_stop),
                stop = stop]() mutable { broker_stream_loop(sink, state, std::move(stream), stop, {200ms}); };
    loop = rt.spawn_blocking(std::move(job));
    ASSERT_TRUE(testkit::eventually([&] { return progress->sent.load(); }));

    state->broker.request_stop();
    // Kept in a variable and not asserted yet: leaving here would skip the release below, and a
    // stuck loop could then never be joined.
    const bool finished = testkit::eventually([&] { return loop.is_finished(); }, 10s);
    // Read before the release, which would end the thread by itself and make the check
    // meaningless.
    const bool ended_first = progress->ended;
    progress->released = true;
    ASSERT_TRUE(loop.blocking_join());
    EXPECT_TRUE(finished) << "the loop waited for a thread that was never going to end";
    EXPECT_TRUE(ended_first);
  }
}

TEST(NewYorkTradeTime, ShowsTheTimeOfDayInNewYork) {
  struct Case {
    std::int64_t ms;
    const char* expected;
  };
  // 14:30 UTC is 10:30 in July and 09:30 in January, so the offset follows the date. Zero falls on
  // the evening before, at 19:00, and a whole second before it still converts. The time of -1 ms
  // and both ends of the integer range give an empty text.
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
  // Quotes, backslashes and line breaks are escaped: the line break comes out as a backslash and
  // an n, so the list stays on one line.
  EXPECT_EQ(quoted_list({"a\"b\\c\n"}), R"(["a\"b\\c\n"])");
}

}  // namespace
}  // namespace orvane::app::testing
