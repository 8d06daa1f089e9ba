#include "app/trading/position_close.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desk_fixture.hpp"

namespace orvane::app {
namespace {

using testing::DeskTest;
using testing::instrument;
using testing::Op;
using testing::position;
using ::testing::ElementsAre;

TEST(CloseQuantity, CeilingOfTheFractionWithinOneAndTheWholePosition) {
  struct Case {
    double size;
    double fraction;
    double expected;
  };
  const std::vector<Case> cases{
      {100, 0.5, 50},
      {101, 0.5, 51},
      {30, 0.25, 8},
      {100, 0.001, 1},
      {100, 1.0, 100},
      {100, 2.5, 100},
      {100, 0, 1},
      {100, -0.5, 1},
      {0.5, 0.5, 0.5},  // the ceiling 1 is capped at the position
      // 0.07 × 100 is a little above 7 in binary floating point, and is not rounded first.
      {100, 0.07, 8},
      {0.25, 1.0, 0.25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.size) + " x " + ::testing::PrintToString(c.fraction));
    EXPECT_EQ(close_quantity(c.size, c.fraction), c.expected);
  }
}

core::Order order(std::string id, std::string side, double quantity, std::string status, double filled = 0) {
  core::Order o;
  o.orderId = std::move(id);
  o.instrument = "AAPL";
  o.side = std::move(side);
  o.quantity = quantity;
  o.status = std::move(status);
  o.filledQuantity = filled;
  return o;
}

class CloseSymbolPositionTest : public DeskTest {
 protected:
  void hold(std::vector<core::Position> positions, std::vector<core::Instrument> instruments = {},
            std::vector<core::Order> orders = {}) {
    core::AppState s;
    s.positions = std::move(positions);
    s.instruments = std::move(instruments);
    s.orders = std::move(orders);
    set_snapshot(std::move(s));
  }
  // The quantity each close sent, or its refusal.
  std::vector<std::string> close_each(const std::vector<double>& fractions) {
    std::vector<std::string> sent;
    for (double fraction : fractions) {
      auto answer = call("close_symbol_position", {{"symbol", "aapl"}, {"fraction", fraction}});
      sent.push_back(answer ? broker_->calls_of(Op::PlaceOrder).back().args.at(3) : answer.error());
    }
    return sent;
  }
  // A positions or orders event, followed as the stream loop follows it.
  void shown(std::vector<core::Position> positions, std::vector<core::Order> orders = {}) {
    hold(std::move(positions), {}, std::move(orders));
    auto snapshot = state_->trading_state.try_lock().value();
    state_->closes_in_flight.follow(**snapshot, state_->broker.generation());
  }
  // A connection of its own: the broker of the last one is gone.
  void reconnect() {
    (void)state_->broker.begin_connection();
    connect();
  }
};

TEST_F(CloseSymbolPositionTest, PlacesTheClosingOrder) {
  broker_->set_confirmation(Op::PlaceOrder, "Close placed");
  struct Case {
    const char* name;
    std::vector<core::Position> positions;
    nlohmann::json args;
    std::vector<std::string> sent;
  };
  const std::vector<Case> cases{
      {"half of a long position at market",
       {position("AAPL", 100)},
       {{"symbol", "AAPL"}, {"fraction", 0.5}},
       {"AAPL", "SELL", "MARKET", "50", "none", "none", "DAY", "CLOSING", "77"}},
      {"a quarter of a short position at a limit",
       {position("AAPL", -30)},
       {{"symbol", "AAPL"}, {"fraction", 0.25}, {"price", 12.5}},
       {"AAPL", "BUY", "LIMIT", "8", "12.5", "none", "DAY", "CLOSING", "77"}},
      {"lower-case symbol, null price",
       {position("AAPL", 100)},
       {{"symbol", "aapl"}, {"fraction", 1.0}, {"price", nullptr}},
       {"AAPL", "SELL", "MARKET", "100", "none", "none", "DAY", "CLOSING", "77"}},
      {"found by position code, sent with the argument's symbol",
       {position("Apple Inc", 10, "AAPL")},
       {{"symbol", "aapl"}, {"fraction", 1.0}},
       {"AAPL", "SELL", "MARKET", "10", "none", "none", "DAY", "CLOSING", "77"}},
      {"the first match is closed",
       {position("MSFT", 5), position("AAPL", 40), position("AAPL", -90)},
       {{"symbol", "AAPL"}, {"fraction", 0.5}},
       {"AAPL", "SELL", "MARKET", "20", "none", "none", "DAY", "CLOSING", "77"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reconnect();
    hold(c.positions, {instrument("AAPL", "77")});
    EXPECT_EQ(sent_by("close_symbol_position", c.args, Op::PlaceOrder, "Close placed"), c.sent);
  }
}

TEST_F(CloseSymbolPositionTest, WithoutAnInstrumentNoIdIsSent) {
  connect();
  hold({position("AAPL", 3)}, {instrument("MSFT", "5")});
  ASSERT_TRUE(call("close_symbol_position", {{"symbol", "AAPL"}, {"fraction", 1}}));
  EXPECT_EQ(broker_->calls_of(Op::PlaceOrder).at(0).args.back(), "none");
}

TEST_F(CloseSymbolPositionTest, SnapshotChecksComeBeforeTheBroker) {
  const nlohmann::json close{{"symbol", "aapl"}, {"fraction", 0.5}};
  // Neither a snapshot nor a broker.
  EXPECT_EQ(error_of(call("close_symbol_position", close)), "Not connected");
  // A broker but no snapshot.
  connect();
  EXPECT_EQ(error_of(call("close_symbol_position", close)), "Not connected");
  state_->broker.drop_broker();

  // A snapshot but no broker: the position is still looked for first; the messages quote the symbol as sent.
  hold({position("MSFT", 10)});
  EXPECT_EQ(error_of(call("close_symbol_position", close)), "No position found for aapl");
  for (auto quantity : {std::optional<double>(0.0), std::optional<double>()}) {
    hold({position("AAPL", quantity), position("AAPL", 100)});
    EXPECT_EQ(error_of(call("close_symbol_position", close)), "Position for aapl has zero quantity");
  }
  hold({position("AAPL", 100)});
  EXPECT_EQ(error_of(call("close_symbol_position", close)), "Not connected");

  connect();
  broker_->fail_next(Op::PlaceOrder, core::CoreError::http("market closed"));
  EXPECT_EQ(error_of(call("close_symbol_position", close)), "HTTP error: market closed");
  EXPECT_EQ(broker_->count(Op::PlaceOrder), 1u);
}

// Presses of the close keys one after the other on a long position of 10 whose positions have not moved yet:
// each close takes its fraction of what the earlier ones leave, and none turns the position round.
TEST_F(CloseSymbolPositionTest, LaterClosesTakeOnlyWhatEarlierClosesLeave) {
  struct Case {
    const char* name;
    std::vector<double> fractions;
    std::vector<std::string> sent;  // the quantities, or the refusal
  };
  const std::string refused = "Nothing left to close for aapl: earlier closes are still being filled";
  const std::vector<Case> cases{
      {"close, close", {1.0, 1.0}, {"10", refused}},
      {"close, half", {1.0, 0.5}, {"10", refused}},
      {"half, close", {0.5, 1.0}, {"5", "5"}},
      {"half, half, half, half", {0.5, 0.5, 0.5, 0.5}, {"5", "3", "1", "1"}},
      {"half, half, half, half, close", {0.5, 0.5, 0.5, 0.5, 1.0}, {"5", "3", "1", "1", refused}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reconnect();
    hold({position("AAPL", 10)});
    const auto before = broker_->count(Op::PlaceOrder);
    EXPECT_EQ(close_each(c.fractions), c.sent);
    EXPECT_EQ(broker_->count(Op::PlaceOrder) - before,
              c.sent.size() - std::count(c.sent.begin(), c.sent.end(), refused));
  }
}

// Whoever placed them, the orders the other way that still work sell (or buy) their part whenever the market
// reaches them: a close takes only what they leave.
TEST_F(CloseSymbolPositionTest, ClosesTakeOnlyWhatTheWorkingOrdersTheOtherWayLeave) {
  struct Case {
    const char* name;
    double position;
    std::vector<core::Order> orders;
    std::vector<double> fractions;
    std::vector<std::string> sent;  // the quantities, or the refusal
  };
  const std::string on_sells = "Nothing left to close for aapl: 10 are on working sell orders; cancel them first";
  const std::vector<Case> cases{
      {"a working sell of 10 leaves nothing",
       10,
       {order("5", "SELL", 10, "WORKING")},
       {1.0, 0.5},
       {on_sells, on_sells}},
      {"a working sell of 4 leaves 6, then nothing",
       10,
       {order("5", "SELL", 4, "WORKING")},
       {1.0, 1.0},
       {"6",
        "Nothing left to close for aapl: 4 are on working sell orders (cancel them first) and earlier closes "
        "are still being filled"}},
      {"half of what a resting take-profit leaves", 10, {order("5", "SELL", 4, "PENDING")}, {0.5}, {"3"}},
      {"a partly filled stop counts what is unfilled", 5, {order("5", "SELL", 10, "WORKING", 7)}, {1.0}, {"2"}},
      {"working buys on a short position", -10, {order("5", "BUY", 4, "WORKING")}, {1.0}, {"6"}},
      {"orders the same way and ended orders do not count",
       10,
       {order("5", "BUY", 5, "WORKING"), order("6", "SELL", 10, "CANCELLED"), order("7", "SELL", 10, "REJECTED"),
        order("8", "SELL", 10, "FILLED", 10)},
       {1.0},
       {"10"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reconnect();
    hold({position("AAPL", c.position)}, {}, c.orders);
    EXPECT_EQ(close_each(c.fractions), c.sent);
  }
}

// A close that went out and got no answer may yet be carried out, by a server that holds it while our
// connection ends and a new one begins: it counts until its order or the positions show what became of it.
TEST_F(CloseSymbolPositionTest, AnUnansweredCloseStaysInFlightAcrossAReconnect) {
  const nlohmann::json close{{"symbol", "AAPL"}, {"fraction", 1.0}};
  const auto unanswered = core::CoreError::unanswered_http("no answer within 30 s");
  const std::string no_answer =
      "Nothing left to close for AAPL: an earlier close got no answer and may still be carried out; check the "
      "positions";
  for (const Op op : {Op::PlaceOrder, Op::ClosePosition}) {
    SCOPED_TRACE(op == Op::PlaceOrder ? "close_symbol_position" : "close_position");
    reconnect();
    hold({position("AAPL", 10, "PC1")});
    broker_->fail_next(op, unanswered);
    const auto answer = op == Op::PlaceOrder ? call("close_symbol_position", close)
                                             : call("close_position", {{"positionCode", "PC1"}, {"symbol", "AAPL"}});
    EXPECT_EQ(error_of(answer), unanswered.to_string());
    EXPECT_EQ(error_of(call("close_symbol_position", close)), no_answer);
    EXPECT_EQ(error_of(call("close_position", {{"positionCode", "PC1"}, {"symbol", "AAPL"}})), no_answer);
    // Disconnect, Connect: the new connection's lists show the position whole and no order, while the server
    // still holds the close.
    const auto sent = broker_->count(Op::PlaceOrder);
    reconnect();
    hold({position("AAPL", 10, "PC1")});
    EXPECT_EQ(error_of(call("close_symbol_position", close)), no_answer);
    EXPECT_EQ(broker_->count(Op::PlaceOrder), sent);
    // The server carries it out: the position is gone, and a new one closes whole.
    shown({});
    EXPECT_EQ(error_of(call("close_symbol_position", close)), "No position found for AAPL");
    hold({position("AAPL", 10, "PC1")});
    ASSERT_TRUE(call("close_symbol_position", close));
    EXPECT_EQ(broker_->calls_of(Op::PlaceOrder).back().args.at(3), "10");
  }

  // Half of it got no answer: the broker's own close of the whole is refused, saying why.
  reconnect();
  hold({position("AAPL", 10, "PC1")});
  broker_->fail_next(Op::PlaceOrder, unanswered);
  EXPECT_EQ(error_of(call("close_symbol_position", {{"symbol", "AAPL"}, {"fraction", 0.5}})), unanswered.to_string());
  EXPECT_EQ(error_of(call("close_position", {{"positionCode", "PC1"}, {"symbol", "AAPL"}})),
            "Cannot close all of AAPL at once while an earlier close of it got no answer and may still be carried "
            "out; check the positions");
  shown({});

  // Its order shows up rejected on the next connection: nothing of it was carried out.
  reconnect();
  hold({position("AAPL", 10)});
  broker_->fail_next(Op::PlaceOrder, unanswered);
  EXPECT_EQ(error_of(call("close_symbol_position", close)), unanswered.to_string());
  EXPECT_EQ(error_of(call("close_symbol_position", close)), no_answer);
  reconnect();
  hold({position("AAPL", 10)}, {}, {order("7", "SELL", 10, "REJECTED")});
  ASSERT_TRUE(call("close_symbol_position", close));
  EXPECT_EQ(broker_->calls_of(Op::PlaceOrder).back().args.at(3), "10");
}

TEST_F(CloseSymbolPositionTest, ACloseThatFailsLeavesNothingInFlight) {
  const nlohmann::json close{{"symbol", "AAPL"}, {"fraction", 1.0}};
  hold({position("AAPL", 10)});
  EXPECT_EQ(error_of(call("close_symbol_position", close)), "Not connected");
  reconnect();
  broker_->fail_next(Op::PlaceOrder, core::CoreError::http("market closed"));
  EXPECT_EQ(error_of(call("close_symbol_position", close)), "HTTP error: market closed");
  ASSERT_TRUE(call("close_symbol_position", close));
  EXPECT_EQ(broker_->calls_of(Op::PlaceOrder).back().args.at(3), "10");

  // On the next connection the closes of this one are forgotten.
  reconnect();
  ASSERT_TRUE(call("close_symbol_position", close));
  EXPECT_EQ(broker_->calls_of(Op::PlaceOrder).back().args.at(3), "10");
}

TEST_F(CloseSymbolPositionTest, APriceAtOrBelowZeroIsNeverSent) {
  reconnect();
  hold({position("AAPL", 250000)});
  for (double price : {-0.0188, 0.0, -5.0}) {
    SCOPED_TRACE(price);
    EXPECT_EQ(error_of(call("close_symbol_position", {{"symbol", "AAPL"}, {"fraction", 1.0}, {"price", price}})),
              "Limit price must be above 0");
  }
  EXPECT_EQ(broker_->count(Op::PlaceOrder), 0u);
  // A refused close books nothing: the next one closes the whole position.
  ASSERT_TRUE(call("close_symbol_position", {{"symbol", "AAPL"}, {"fraction", 1.0}, {"price", 0.0011}}));
  EXPECT_THAT(broker_->calls_of(Op::PlaceOrder).at(0).args,
              ::testing::ElementsAre("AAPL", "SELL", "LIMIT", "250000", "0.0011", "none", "DAY", "CLOSING", "none"));
}

class ClosePositionTest : public DeskTest {};

TEST_F(ClosePositionTest, ABrokerCloseCountsWholeAndIsRefusedBesideEarlierCloses) {
  (void)state_->broker.begin_connection();
  connect();
  core::AppState s;
  s.positions = {position("AAPL", 10, "PC1")};
  set_snapshot(std::move(s));

  ASSERT_TRUE(call("close_symbol_position", {{"symbol", "AAPL"}, {"fraction", 0.5}}));
  EXPECT_EQ(error_of(call("close_position", {{"positionCode", "PC1"}, {"symbol", "AAPL"}})),
            "Cannot close all of AAPL at once while earlier closes of it are still being filled");
  ASSERT_TRUE(call("close_symbol_position", {{"symbol", "AAPL"}, {"fraction", 1.0}}));
  EXPECT_EQ(error_of(call("close_position", {{"positionCode", "PC1"}, {"symbol", "AAPL"}})),
            "Nothing left to close for AAPL: earlier closes are still being filled");
  EXPECT_EQ(broker_->count(Op::ClosePosition), 0u);

  (void)state_->broker.begin_connection();
  ASSERT_TRUE(call("close_position", {{"positionCode", "PC1"}, {"symbol", "aapl"}}));
  EXPECT_EQ(error_of(call("close_symbol_position", {{"symbol", "AAPL"}, {"fraction", 0.5}})),
            "Nothing left to close for AAPL: earlier closes are still being filled");
  // A refused broker close leaves the position free.
  (void)state_->broker.begin_connection();
  broker_->fail_next(Op::ClosePosition, core::CoreError::http("busy"));
  EXPECT_EQ(error_of(call("close_position", {{"positionCode", "PC1"}, {"symbol", "AAPL"}})), "HTTP error: busy");
  ASSERT_TRUE(call("close_symbol_position", {{"symbol", "AAPL"}, {"fraction", 1.0}}));
  EXPECT_EQ(broker_->calls_of(Op::PlaceOrder).back().args.at(3), "10");
}

TEST_F(ClosePositionTest, ABrokerCloseIsRefusedBesideWorkingOrdersTheOtherWay) {
  connect();
  const auto refusal = [&](double working) {
    core::AppState s;
    s.positions = {position("AAPL", 10, "PC1")};
    s.orders = {order("5", "SELL", working, "WORKING")};
    set_snapshot(std::move(s));
    return error_of(call("close_position", {{"positionCode", "PC1"}, {"symbol", "AAPL"}}));
  };
  EXPECT_EQ(refusal(4), "Cannot close all of AAPL at once while 4 are on working sell orders; cancel them first");
  EXPECT_EQ(refusal(10), "Nothing left to close for AAPL: 10 are on working sell orders; cancel them first");
  EXPECT_EQ(broker_->count(Op::ClosePosition), 0u);
}

TEST_F(ClosePositionTest, PassesTheCodeStraightToTheBroker) {
  EXPECT_EQ(error_of(call("close_position", {{"positionCode", "P-1"}, {"symbol", "aapl"}})), "Not connected");

  connect();
  broker_->set_confirmation(Op::ClosePosition, "Position closed");
  // No snapshot and no such position: whether it exists is the broker's answer.
  auto answer = call("close_position", {{"positionCode", "P-1"}, {"symbol", "aapl"}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "Position closed");
  EXPECT_THAT(broker_->calls_of(Op::ClosePosition).at(0).args, ElementsAre("P-1", "aapl"));

  broker_->fail_next(Op::ClosePosition, core::CoreError::http("close not supported"));
  EXPECT_EQ(error_of(call("close_position", {{"positionCode", "P-2"}, {"symbol", "X"}})),
            "HTTP error: close not supported");
  EXPECT_FALSE(call("close_position", {{"positionCode", "P-3"}}));
  EXPECT_EQ(broker_->count(Op::ClosePosition), 2u);
}

}  // namespace
}  // namespace orvane::app
