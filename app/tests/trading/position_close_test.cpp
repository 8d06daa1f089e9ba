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

class CloseSymbolPositionTest : public DeskTest {
 protected:
  void hold(std::vector<core::Position> positions, std::vector<core::Instrument> instruments = {}) {
    core::AppState s;
    s.positions = std::move(positions);
    s.instruments = std::move(instruments);
    set_snapshot(std::move(s));
  }
};

TEST_F(CloseSymbolPositionTest, PlacesTheClosingOrder) {
  connect();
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

class ClosePositionTest : public DeskTest {};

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
