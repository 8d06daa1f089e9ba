/*
 * Covers the refresh of the trading state: it asks the broker for orders, positions and order
 * history, writes what succeeded into the snapshot, passes the orders to the order log and emits
 * one state-update. The range of the history is tested on its own, as a pure function of a time
 * and a zone. The last large test replaces the connection while a refresh is still waiting and
 * expects no trace of the old one. Tests that edit the snapshot hold its lock in a short block,
 * which has to end before a refresh needs the same lock.
 */
#include "app/trading/trading_refresh.hpp"

#include <date/date.h>
#include <gtest/gtest.h>

#include <map>

#include "app/commands/command_registrar.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/trading/account_switch.hpp"
#include "trading/broker_lifecycle_fixture.hpp"

namespace orvane::app::testing {
namespace {

using namespace date::literals;

// Adding hours and minutes to a day gives a time in UTC, whatever the zone of the machine.
std::chrono::system_clock::time_point utc(date::year_month_day day, std::chrono::hours h,
                                          std::chrono::minutes m = std::chrono::minutes(0)) {
  return date::sys_days(day) + h + m;
}

std::int64_t ms(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// New York is five hours behind UTC in winter and four in summer. At 03:00 UTC on January 15 it is
// still 22:00 on January 14 there, so the range starts at that day's midnight, 05:00 UTC on
// January 14.
TEST(OrderHistoryRange, StartsAtMidnightInNewYork) {
  struct Case {
    const char* name;
    std::chrono::system_clock::time_point now;
    std::chrono::system_clock::time_point start;
  };
  const std::vector<Case> cases{
      {"winter, before New York's midnight", utc(2024_y / 1 / 15, 3h), utc(2024_y / 1 / 14, 5h)},
      {"winter, after it", utc(2024_y / 1 / 15, 6h), utc(2024_y / 1 / 15, 5h)},
      {"summer", utc(2024_y / 7 / 15, 12h), utc(2024_y / 7 / 15, 4h)},
      // The clocks go forward at 02:00, after midnight: the day began in standard time.
      {"the day daylight time begins", utc(2024_y / 3 / 10, 12h), utc(2024_y / 3 / 10, 5h)},
      // They go back at 02:00: the day began in daylight time.
      {"the day daylight time ends", utc(2024_y / 11 / 3, 12h), utc(2024_y / 11 / 3, 4h)},
      {"the first minute of a day", utc(2024_y / 11 / 3, 4h, std::chrono::minutes(1)), utc(2024_y / 11 / 3, 4h)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The seven milliseconds must survive in the end of the range but must not shift its start.
    const auto range = order_history_range(c.now + std::chrono::milliseconds(7));
    EXPECT_EQ(range.from_ms, ms(c.start));
    EXPECT_EQ(range.to_ms, ms(c.now) + 7);
  }
}

TEST(OrderHistoryRange, AMidnightThatDoesNotExistOrComesTwice) {
  // Havana moves its clocks at midnight: on 10 March 2024 from 00:00 to 01:00, on 3 November 2024 from 01:00
  // back to 00:00.
  const auto spring = utc(2024_y / 3 / 10, 12h);
  // There is no midnight to start from, so the range reaches back a fixed 64,800,000 ms, which is
  // 18 hours: from 12:00 UTC on March 10 to 18:00 UTC on March 9.
  EXPECT_EQ(order_history_range(spring, "America/Havana"), (OrderHistoryRange{ms(spring) - 64'800'000, ms(spring)}));
  const auto autumn = utc(2024_y / 11 / 3, 12h);
  // The first of the two midnights counts: it falls at 04:00 UTC while daylight time still holds,
  // the second an hour later. Starting at the second would lose the day's first hour.
  EXPECT_EQ(order_history_range(autumn, "America/Havana").from_ms, ms(utc(2024_y / 11 / 3, 4h)));
  // An unknown zone name leads to the same 18 hours instead of an exception.
  EXPECT_EQ(order_history_range(autumn, "No/Such_Zone").from_ms, ms(autumn) - 64'800'000);
}

class RefreshTest : public BrokerLifecycleTest {
 protected:
  void SetUp() override {
    // The broker is put straight into the state without a connect, so no refresh has run yet and
    // the state does not count as connected.
    broker = std::make_shared<FakeBroker>();
    state->broker.store_broker(broker);
    auto snapshot = state->trading_state.blocking_lock();
    *snapshot = snapshot_with_account("ACC");
  }
  // Blocks until the refresh is done, so its effects can be checked on the next line.
  void refresh() { rt.block_on(refresh_trading_state(rt, *state, *sink)); }
  std::shared_ptr<FakeBroker> broker;
};

core::Position position_of(std::string symbol) {
  core::Position p;
  p.symbol = std::move(symbol);
  p.quantity = 100;
  return p;
}

TEST_F(RefreshTest, EachBrokerCallFailsOnItsOwn) {
  struct Case {
    const char* name;
    std::vector<FakeBroker::Op> failing;
    // Whether the snapshot should hold the new positions, or keep those from before; the next
    // field says the same for the orders. A failed history request affects neither.
    bool positions;
    bool orders;
  };
  const std::vector<Case> cases{
      {"all succeed", {}, true, true},
      {"positions fail", {FakeBroker::Op::GetPositions}, false, true},
      {"orders fail", {FakeBroker::Op::GetOrders}, true, false},
      {"history fails", {FakeBroker::Op::RequestOrderHistory}, true, true},
      // The orders are read first, so that the positions are never older than they are.
      {"all fail", {FakeBroker::Op::GetOrders, FakeBroker::Op::GetPositions, FakeBroker::Op::RequestOrderHistory},
       false, false},
  };
  // One line on stderr for each failed call. The lines are joined in the order of a case's failing
  // list, so that list has to follow the order in which the refresh makes its calls.
  const std::map<FakeBroker::Op, std::string> lines_of{
      {FakeBroker::Op::GetPositions, "[refresh] get_positions failed: HTTP error: 503\n"},
      {FakeBroker::Op::GetOrders, "[refresh] get_orders failed: HTTP error: 503\n"},
      {FakeBroker::Op::RequestOrderHistory, "[refresh] request_order_history failed: HTTP error: 503\n"},
  };
  auto logger = start_order_logger(dir.path() / "orders.db", [](std::string_view) {});
  ASSERT_TRUE(logger);
  state->broker.store_order_log(*logger);
  // The cases share one database, so this counts the rows expected so far: one after the first
  // case, three after the last.
  std::size_t logged = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink->clear();
    {
      // What an earlier refresh left, so that a failed call visibly keeps it.
      auto snapshot = state->trading_state.blocking_lock();
      (*snapshot)->positions = {position_of("OLD")};
      (*snapshot)->orders = {order_of("OLD")};
    }
    broker->set_positions({position_of("AAPL")});
    // Each case has its own order id, so an order left over from another case could not pass for
    // the new one.
    broker->set_orders({order_of("NEW-" + std::string(c.name))});
    for (auto op : {FakeBroker::Op::GetPositions, FakeBroker::Op::GetOrders, FakeBroker::Op::RequestOrderHistory}) {
      // A failure set with fail outlasts its case, so it is lifted here before this case sets its
      // own.
      broker->succeed(op);
    }
    for (auto op : c.failing) broker->fail(op, core::CoreError::http("503"));

    ::testing::internal::CaptureStderr();
    refresh();
    const auto err = ::testing::internal::GetCapturedStderr();
    std::string expected_lines;
    for (auto op : c.failing) expected_lines += lines_of.at(op);
    EXPECT_EQ(err, expected_lines);

    const auto snapshot = *read(state->trading_state);
    ASSERT_EQ(snapshot.positions.size(), 1u);
    // A failed call keeps the old list; it must not empty it.
    EXPECT_EQ(snapshot.positions[0].symbol, c.positions ? "AAPL" : "OLD");
    ASSERT_EQ(snapshot.orders.size(), 1u);
    EXPECT_EQ(snapshot.orders[0].orderId, c.orders ? "NEW-" + std::string(c.name) : "OLD");
    // The state goes out whatever failed.
    ASSERT_EQ(names_of(sink->events()), std::vector<std::string>{"state-update"});
    EXPECT_EQ(payload_of(sink->events()[0])["state"]["positions"][0]["symbol"], snapshot.positions[0].symbol);
    if (c.orders) ++logged;
    // The order log is written in the background, so the row may arrive after the refresh has
    // returned. When the orders failed, the number must simply stay as it was.
    EXPECT_TRUE(testkit::eventually([&] { return read_rows(dir.path() / "orders.db").size() == logged; }));
  }
  const auto history = broker->calls_of(FakeBroker::Op::RequestOrderHistory);
  // The history was requested in every case, so failed orders or positions do not stop the later
  // call.
  ASSERT_EQ(history.size(), cases.size());
  const auto from = std::stoll(history.back().args[0]);
  const auto to = std::stoll(history.back().args[1]);
  // The range is computed again from its own recorded end, so the check does not depend on when
  // the test runs.
  EXPECT_EQ(order_history_range(std::chrono::system_clock::time_point(std::chrono::milliseconds(to))).from_ms, from);
  stop_order_logger(*logger);
}

// A close's order cancelled between two refreshes, seen by the first only: its close is free again.
TEST_F(RefreshTest, ACloseInFlightFollowsTheRefreshedLists) {
  core::Position held = position_of("AAPL");
  // Both refreshes report the same 10 shares, so the close can only be freed by the order's
  // cancellation, not by a smaller position.
  held.quantity = 10;
  broker->set_positions({held});
  {
    auto snapshot = state->trading_state.blocking_lock();
    (*snapshot)->positions = {held};
    (void)state->closes_in_flight.book(**snapshot, state->broker.generation(), "AAPL", 10, 10);
  }
  core::Order cancelled = order_of("C-1", "ACC");
  cancelled.instrument = "AAPL";
  cancelled.side = "SELL";
  cancelled.quantity = 10;
  cancelled.status = "CANCELLED";
  broker->set_orders({cancelled});
  refresh();
  // The cancelled order is missing from this second list, so what the first refresh learned from
  // it has to last.
  broker->set_orders({});
  refresh();
  EXPECT_EQ(state->closes_in_flight.in_flight("AAPL"), 0);
}

TEST_F(RefreshTest, NothingHappensWithoutABrokerOrASnapshot) {
  {
    // Clears the snapshot but keeps the broker, the first of the two situations.
    auto snapshot = state->trading_state.blocking_lock();
    snapshot->reset();
  }
  refresh();
  // The broker is still asked, but without a snapshot there is nowhere to write the result and no
  // event goes out.
  EXPECT_EQ(broker->count(FakeBroker::Op::GetPositions), 1u);
  EXPECT_TRUE(sink->events().empty());

  state->broker.drop_broker();
  refresh();
  // These are the three calls of the first refresh; the one without a broker added none.
  EXPECT_EQ(broker->calls().size(), 3u);
  EXPECT_TRUE(sink->events().empty());
}

TEST_F(RefreshTest, GetTradingStateAnswersAccountConnectedAndState) {
  // Asks anew each time, so every check below sees the state as it is at that moment.
  auto answer = [&] { return rt.block_on(get_trading_state(*state)); };
  {
    auto snapshot = state->trading_state.blocking_lock();
    snapshot->reset();
  }
  // All three keys are present even when there is nothing to tell.
  EXPECT_EQ(answer().dump(), R"({"account":null,"connected":false,"state":null})");

  {
    auto snapshot = state->trading_state.blocking_lock();
    *snapshot = core::AppState{};
    (*snapshot)->connected = true;
  }
  auto a = answer();
  // A snapshot that names no current account gives null, not an empty text.
  EXPECT_EQ(a["account"], nullptr);
  // From broker_connected, not from the snapshot's own flag.
  EXPECT_EQ(a["connected"], false);
  EXPECT_EQ(a["state"], nlohmann::ordered_json(read(state->trading_state)->to_value()));
  EXPECT_EQ(a["state"].begin().key(), "accounts");

  {
    // This sets the flag that the answer reads; the snapshot that follows supplies only the
    // account.
    state->broker.mark_connected(StreamLoopStop{});
    auto snapshot = state->trading_state.blocking_lock();
    *snapshot = snapshot_with_account("ACC");
  }
  EXPECT_EQ(answer()["account"], "ACC");
  EXPECT_EQ(answer()["connected"], true);
}

// The task and the shared answer are taken by value, so both live in the coroutine while it runs
// on its own. Success is written as "null", the form in which the cases state their expected
// answers.
runtime::Task<void> answer_into(runtime::Task<runtime::Result<void, std::string>> task,
                                std::shared_ptr<std::string> answer) {
  auto result = co_await std::move(task);
  *answer = result ? "null" : result.error();
}

// The same for a task that has no result: reaching the end is the success.
runtime::Task<void> null_into(runtime::Task<void> task, std::shared_ptr<std::string> answer) {
  co_await std::move(task);
  *answer = "null";
}

// A refresh whose positions call comes back only after its connection has been replaced by one to another
// account: nothing of the old connection may reach the new snapshot, the front end or the order log.
TEST_F(BrokerLifecycleTest, ARefreshThatOutlivesItsConnectionWritesNothing) {
  // Who starts the refresh that is overtaken: the refresh command, an account switch or the
  // connect itself.
  enum class Origin { Command, Switch, Connect };
  struct Case {
    const char* name;
    Origin origin;
    const char* answer;
  };
  const std::vector<Case> cases{
      {"the refresh command", Origin::Command, "null"},
      {"switch_account's refresh", Origin::Switch, "null"},
      // The connect's own refresh: a disconnect overtakes it, then the new connection is made.
      {"connect_broker's refresh", Origin::Connect, "Connection failed: cancelled by disconnect"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new state for each case, so that no connection or snapshot from the previous one remains.
    state = std::make_shared<SharedAppState>(core::Orvane2Config{});
    sink->clear();
    auto old_broker = std::make_shared<FakeBroker>();
    auto new_broker = std::make_shared<FakeBroker>();
    // Old and new data have different names, so anything that leaks across can be recognised by
    // its text.
    core::Position old_position;
    old_position.symbol = "OLD-POS";
    core::Position new_position;
    new_position.symbol = "NEW-POS";
    old_broker->set_positions({old_position});
    old_broker->set_orders({order_of("OLD-1", "OLD")});
    new_broker->set_positions({new_position});
    new_broker->set_orders({order_of("NEW-1", "NEW")});
    // The connections are used in this order: the first connect gets the old broker, the second
    // the new one.
    queue_connection(old_broker, snapshot_with_account("OLD"));
    queue_connection(new_broker, snapshot_with_account("NEW"));

    auto answer = std::make_shared<std::string>();
    std::optional<runtime::JoinHandle<void>> outliving;
    if (c.origin == Origin::Connect) {
      // The hold is set before connecting, because here the connect's own refresh is the one to be
      // caught.
      old_broker->hold_past_disconnect(FakeBroker::Op::GetPositions);
      outliving = rt.spawn(answer_into(lifecycle().connect(state, sink), answer));
      // The disconnect may start only once the positions call is really waiting, or it would
      // overtake the connect at some earlier point.
      ASSERT_TRUE(testkit::eventually([&] { return old_broker->count(FakeBroker::Op::GetPositions) == 1; }));
      auto disconnecting = rt.spawn(lifecycle().disconnect(*state, *sink));
      const bool prompt = testkit::eventually([&] { return disconnecting.is_finished(); }, 2s);
      EXPECT_TRUE(prompt) << "the disconnect waited for the connect's refresh";
      // If the disconnect is stuck behind the held call, the call is let go so that the join below
      // ends instead of hanging. The test then stops, since the rest needs a call that is still
      // held.
      if (!prompt) old_broker->release(FakeBroker::Op::GetPositions);
      ASSERT_TRUE(disconnecting.blocking_join());
      if (!prompt) return;
    } else {
      ASSERT_TRUE(connect());
      // Set only after the connect, whose own refresh has already made the first positions call;
      // the held one is therefore the second, hence the count of 2 below.
      old_broker->hold_past_disconnect(FakeBroker::Op::GetPositions);
      outliving = c.origin == Origin::Command ? rt.spawn(null_into(refresh_trading_state(rt, *state, *sink), answer))
                                              : rt.spawn(answer_into(switch_account(rt, *state, *sink, "OLD"), answer));
      ASSERT_TRUE(testkit::eventually([&] { return old_broker->count(FakeBroker::Op::GetPositions) == 2; }));
      // Its connection ends under it; the new one is made below.
      disconnect();
    }
    auto reconnected = connect();
    ASSERT_TRUE(reconnected) << reconnected.error();
    // Taken while the old refresh is still held, so any event it emits later makes the two lists
    // differ.
    const auto events_before = sink->events();

    old_broker->release(FakeBroker::Op::GetPositions);
    // Only after this join is it certain that the old refresh has done whatever it was going to
    // do.
    ASSERT_TRUE(outliving->blocking_join());
    EXPECT_EQ(*answer, c.answer);
    ASSERT_TRUE(snapshot());
    // The answer alone proves little, since a refresh that writes nothing also ends normally;
    // these checks look at what the new connection holds.
    EXPECT_EQ(snapshot()->current_account_id(), "NEW");
    ASSERT_EQ(snapshot()->positions.size(), 1u);
    EXPECT_EQ(snapshot()->positions[0].symbol, "NEW-POS");
    ASSERT_EQ(snapshot()->orders.size(), 1u);
    EXPECT_EQ(snapshot()->orders[0].orderId, "NEW-1");
    EXPECT_EQ(names_of(sink->events()), names_of(events_before)) << "the old refresh emitted into the new connection";

    // Drained by the disconnect: the old order's row keeps the account it was logged under.
    disconnect();
    // Rows are written in the background, so the file is read only after the loggers have ended.
    ASSERT_TRUE(testkit::eventually([&] { return loggers_ended(); }));
    bool new_logged = false;
    for (const auto& row : read_rows(dir.path() / "orders.db")) {
      // A row for the old order may be missing, but if it is there it must not carry the new
      // account.
      if (row["order_id"] == "OLD-1") EXPECT_EQ(row["account_id"], "OLD");
      if (row["order_id"] == "NEW-1") new_logged = true;
    }
    EXPECT_TRUE(new_logged);
  }
}

TEST_F(RefreshTest, TheRefreshCommandAnswersNull) {
  Dispatcher dispatcher(rt);
  ASSERT_TRUE(register_group(dispatcher, register_trading_refresh_commands));
  dispatcher.manage(state);
  // The sink is handed over under its interface type, not as the test's own class. Both this and
  // the state have to be in place before the command is called.
  dispatcher.manage<core::EventSink>(sink);
  auto got = call(dispatcher, "refresh");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, nullptr);
  // Shows that the command ran a real refresh and did not merely answer.
  EXPECT_EQ(broker->count(FakeBroker::Op::GetPositions), 1u);
  EXPECT_EQ(sink->count("state-update"), 1u);
}

}  // namespace
}  // namespace orvane::app::testing
