/*
 * Exercises the path of an order from the page to the broker, and that of a cancel. The helpers
 * for marks, number formats, the debug line and price checks run directly on hand-made values. The
 * other tests send a JSON object through the fixture's call() and compare the answer, or the
 * argument texts the fake broker recorded. Such a test sees "Not connected" until connect() has
 * run, and a snapshot has to be set before the command that takes its marks or its account from
 * it. Counts of broker calls prove that a refused order was stopped before the broker, not after.
 */
#include "app/trading/order_entry.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "core/state/debug_log.hpp"
#include "desk_fixture.hpp"
#include "testkit/eventually.hpp"
#include "testkit/temp_dir.hpp"

namespace orvane::app {
namespace {

using testing::DeskTest;
using testing::instrument;
using testing::Op;
using testing::position;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Fills positions and instruments only. The current account stays unset, so this snapshot can mark
// orders but gives a cancel no account.
core::AppState snapshot_of(std::vector<core::Position> positions, std::vector<core::Instrument> instruments = {}) {
  core::AppState s;
  s.positions = std::move(positions);
  s.instruments = std::move(instruments);
  return s;
}

// The search stops at the first position whose symbol matches exactly, and the sign of its
// quantity is then held against the side. Long 100 with SELL gives CLOSING. A first AAPL row of 0
// followed by one of 100 gives nothing, because the second row is not looked at.
TEST(OrderMarks, OnlyTheFirstPositionOfTheSymbolAndTheOppositeSideClose) {
  struct Case {
    const char* name;
    std::vector<core::Position> positions;
    const char* side;
    // nullopt means the order carries no effect at all; an order that adds to a position gets no
    // mark of its own.
    std::optional<std::string> effect;
  };
  const std::vector<Case> cases{
      {"sell against long", {position("AAPL", 100)}, "SELL", "CLOSING"},
      {"buy adds to long", {position("AAPL", 100)}, "BUY", std::nullopt},
      {"buy against short", {position("AAPL", -50)}, "BUY", "CLOSING"},
      {"sell adds to short", {position("AAPL", -50)}, "SELL", std::nullopt},
      {"side in lower case", {position("AAPL", 100)}, "sell", std::nullopt},
      {"flat position", {position("AAPL", 0)}, "SELL", std::nullopt},
      {"first is flat, a later one long", {position("AAPL", 0), position("AAPL", 100)}, "SELL", std::nullopt},
      {"first has no quantity", {position("AAPL", std::nullopt), position("AAPL", 100)}, "SELL", std::nullopt},
      {"other symbols skipped", {position("MSFT", 10), position(std::nullopt, 5), position("AAPL", 7)}, "SELL",
       "CLOSING"},
      {"stored symbol in another case", {position("aapl", 100)}, "SELL", std::nullopt},
      {"position code is not consulted", {position("X", 100, "AAPL")}, "SELL", std::nullopt},
      {"no position", {}, "SELL", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The symbol is handed over in upper case and compared as it stands, so a stored "aapl" does
    // not match. Upper-casing what the page sent happens earlier, on the place_order path.
    const auto marks = order_marks(snapshot_of(c.positions), "AAPL", c.side);
    EXPECT_EQ(marks.position_effect, c.effect);
  }
  // No snapshot gives default marks and not an error, so an order does not depend on a snapshot
  // having arrived.
  EXPECT_EQ(order_marks(std::nullopt, "AAPL", "SELL"), OrderMarks{});
}

TEST(OrderMarks, InstrumentIdOfTheFirstExactSymbol) {
  // The entry without a symbol and the lower-case one come first to show that both are passed
  // over; of the two exact matches the earlier, "77", wins.
  const auto s = snapshot_of({}, {instrument(std::nullopt, "1"), instrument("aapl", "2"), instrument("AAPL", "77"),
                                  instrument("AAPL", "78")});
  EXPECT_EQ(instrument_id_for(s, "AAPL"), "77");
  EXPECT_EQ(instrument_id_for(s, "MSFT"), std::nullopt);
  // The first match decides even when it has no id.
  const auto without_id = snapshot_of({}, {instrument("AAPL", std::nullopt), instrument("AAPL", "78")});
  EXPECT_EQ(instrument_id_for(without_id, "AAPL"), std::nullopt);
}

// The two formats part at the extremes. A quantity is written out in full and drops an empty
// fraction, while a price keeps ".0" and turns to an exponent. The pairs 1e-4 and 1e-5, and
// 9999999999999998 and 1e16, sit on either side of the points where the price form changes: 1e-5
// is "0.00001" as a quantity but "1e-5" as a price.
TEST(OrderDebugLine, NumbersInTheirShortestForms) {
  struct Case {
    double value;
    const char* quantity;
    const char* price;
  };
  const std::vector<Case> cases{
      {100, "100", "100.0"},         {0.5, "0.5", "0.5"},
      {150, "150", "150.0"},         {0, "0", "0.0"},
      {1e-4, "0.0001", "0.0001"},    {1e-5, "0.00001", "1e-5"},
      {1.5e16, "15000000000000000", "1.5e16"},
      {9999999999999998, "9999999999999998", "9999999999999998.0"},
      {1e16, "10000000000000000", "1e16"},
      {-2.25, "-2.25", "-2.25"},     {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
      {123456.789, "123456.789", "123456.789"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(format_quantity(c.value), c.quantity);
    EXPECT_EQ(format_optional_price(c.value), std::string("Some(") + c.price + ")");
  }
  EXPECT_EQ(format_optional_price(std::nullopt), "None");
}

// The line break in the symbol comes out as a backslash and an "n". Written raw, the rest of the
// symbol would start a line of its own that reads like a second order. The control character check
// of place_order cannot help here, since the debug line is written before it.
TEST(OrderDebugLine, KeepsThePageTextOnOneLine) {
  // The fields are symbol, side, type, quantity, limit price, stop price and time in force, so 1.5
  // is the limit and the nullopt is the stop.
  OrderRequest order{"AAPL\n[order] place_order: symbol=EVIL", "BUY", "LIMIT", 10, 1.5, std::nullopt, "DAY"};
  EXPECT_EQ(place_order_debug_line(order),
            "[order] place_order: symbol=AAPL\\n[order] place_order: symbol=EVIL side=BUY type=LIMIT qty=10 "
            "price=Some(1.5) stop=None tif=DAY");
}

class PlaceOrderTest : public DeskTest {};

// Upper-casing serves the lookup only: "aapl" finds the AAPL position and instrument, yet the
// broker receives "aapl".
TEST_F(PlaceOrderTest, SendsTheOrderAsReceivedWithTheSnapshotMarks) {
  connect();
  set_snapshot(snapshot_of({position("AAPL", 100)}, {instrument("AAPL", "77")}));
  broker_->set_confirmation(Op::PlaceOrder, "Order placed: 12345");

  struct Case {
    nlohmann::json args;
    // Symbol, side, type, quantity, price, stop, tif, position effect and instrument id, with
    // "none" for an absent value. The last two are found independently: the BUY adds to the long
    // position and has no effect mark, but still carries id 77.
    std::vector<std::string> sent;
  };
  const std::vector<Case> cases{
      {{{"symbol", "aapl"}, {"side", "SELL"}, {"orderType", "LIMIT"}, {"quantity", 100}, {"price", 150.25},
        {"tif", "DAY"}},
       {"aapl", "SELL", "LIMIT", "100", "150.25", "none", "DAY", "CLOSING", "77"}},
      {{{"symbol", "aapl"}, {"side", "BUY"}, {"orderType", "STOP"}, {"quantity", 2.5}, {"price", nullptr},
        {"stopPrice", 149}, {"tif", "GTC"}},
       {"aapl", "BUY", "STOP", "2.5", "none", "149", "GTC", "none", "77"}},
      // No range check, no trimming: the broker judges what it was sent.
      {{{"symbol", " msft "}, {"side", "sell"}, {"orderType", "market"}, {"quantity", -3}, {"tif", ""}},
       {" msft ", "sell", "market", "-3", "none", "none", "", "none", "none"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(sent_by("place_order", c.args, Op::PlaceOrder, "Order placed: 12345"), c.sent);
  }
}

TEST_F(PlaceOrderTest, UpperCasesTheLookupWithFullUnicodeMapping) {
  connect();
  // "ß" upper-cases to "SS", so the page's "baß" finds the instrument "BASS".
  set_snapshot(snapshot_of({position("BASS", -4)}, {instrument("BASS", "9")}));
  // A mapping of one character to one character would leave the "ß" in place and miss both
  // entries. Here the short position of -4 makes the BUY a CLOSING one and the id is 9, while the
  // symbol is sent in the page's spelling.
  auto answer = call("place_order", {{"symbol", "baß"}, {"side", "BUY"}, {"orderType", "MARKET"},
                                     {"quantity", 4}, {"tif", "DAY"}});
  // An ASSERT, because the at(0) below needs a recorded call.
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(broker_->calls_of(Op::PlaceOrder).at(0).args,
            (std::vector<std::string>{"baß", "BUY", "MARKET", "4", "none", "none", "DAY", "CLOSING", "9"}));
}

// A missing snapshot does not hold the order back; it goes out with "none" for both the effect and
// the instrument id.
TEST_F(PlaceOrderTest, WithoutSnapshotTheOrderGoesOutUnmarked) {
  connect();
  auto answer = call("place_order", {{"symbol", "AAPL"}, {"side", "SELL"}, {"orderType", "MARKET"},
                                     {"quantity", 1}, {"tif", "DAY"}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(broker_->calls_of(Op::PlaceOrder).at(0).args,
            (std::vector<std::string>{"AAPL", "SELL", "MARKET", "1", "none", "none", "DAY", "none", "none"}));
}

TEST_F(PlaceOrderTest, Failures) {
  const nlohmann::json order{{"symbol", "AAPL"}, {"side", "BUY"}, {"orderType", "MARKET"}, {"quantity", 1},
                             {"tif", "DAY"}};
  EXPECT_EQ(error_of(call("place_order", order)), "Not connected");

  connect();
  // The broker itself refuses this order, so the call is recorded although it fails. It is the one
  // call counted at the end of the test.
  broker_->fail_next(Op::PlaceOrder, core::CoreError::http("400 Bad Request: insufficient buying power"));
  EXPECT_EQ(error_of(call("place_order", order)), "HTTP error: 400 Bad Request: insufficient buying power");

  // A field separator or a header break in a text would change the request the broker client builds.
  for (const char* key : {"symbol", "side", "orderType", "tif"}) {
    // A fresh copy for each key, so that one field at a time is bad and the message must name that
    // JSON key.
    auto forged = order;
    forged[key] = std::string("AAPL\r\nX-Injected: 1");
    EXPECT_EQ(error_of(call("place_order", forged)), std::string("Invalid ") + key +
                                                         ": control characters are not allowed");
  }
  auto with_nul = order;
  // The length is given because a string built from the bare literal would end at the NUL and hold
  // a valid "AAPL". Four letters, the NUL and four more make 9.
  with_nul["symbol"] = std::string("AAPL\0SELL", 9);
  EXPECT_EQ(error_of(call("place_order", with_nul)), "Invalid symbol: control characters are not allowed");

  // Refused by the argument check before the body: nothing reaches the broker.
  auto as_text = order;
  // A number sent as text is not converted. Only the refusal is checked here, not its wording.
  as_text["quantity"] = "5";
  EXPECT_FALSE(call("place_order", as_text));
  auto missing = order;
  missing.erase("tif");
  EXPECT_FALSE(call("place_order", missing));

  // Just the order the broker refused: the forged and malformed ones stopped short of it.
  EXPECT_EQ(broker_->count(Op::PlaceOrder), 1u);
}

// Without a broker every order is answered "Not connected", whatever it holds: that is what the trader must
// fix first. What the order holds is judged once a broker would receive it.
TEST_F(PlaceOrderTest, WithoutABrokerNotConnectedComesBeforeWhatTheOrderHolds) {
  struct Case {
    const char* name;
    nlohmann::json differs;  // from a market buy of 1 AAPL for the day
    // error_of writes a success as <ok: "ok">, so one string column can hold both refusals and the
    // order that goes through.
    std::string connected;   // the answer once a broker is connected
  };
  const std::vector<Case> cases{
      {"a limit order without its price", {{"orderType", "LIMIT"}}, "Limit price required for LIMIT orders"},
      {"a limit order at a null price",
       {{"orderType", "LIMIT"}, {"price", nullptr}},
       "Limit price required for LIMIT orders"},
      {"a limit at 0", {{"orderType", "LIMIT"}, {"price", 0.0}}, "Limit price must be above 0"},
      {"a stop order without its stop", {{"orderType", "STOP_MARKET"}}, "Stop price required for STOP orders"},
      {"a stop limit whose stop is below 0",
       {{"orderType", "STOP_LIMIT"}, {"price", 5.0}, {"stopPrice", -1.0}},
       "Stop price must be above 0"},
      {"a symbol with a line break", {{"symbol", "AA\nPL"}}, "Invalid symbol: control characters are not allowed"},
      {"a market order", nlohmann::json::object(), "<ok: \"ok\">"},
  };
  const auto order_of = [](const nlohmann::json& differs) {
    nlohmann::json order{{"symbol", "AAPL"}, {"side", "BUY"}, {"orderType", "MARKET"}, {"quantity", 1}, {"tif", "DAY"}};
    // update() overwrites the keys that are already there and adds the others: {"orderType":
    // "LIMIT"} replaces MARKET, while "price" is new to the order.
    order.update(differs);
    return order;
  };
  // This loop has to run before connect(). Even the faultless market order gets the same answer as
  // the faulty ones.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(call("place_order", order_of(c.differs))), "Not connected");
  }
  connect();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", connected");
    EXPECT_EQ(error_of(call("place_order", order_of(c.differs))), c.connected);
  }
  // Of the seven orders only the plain market order passes the checks.
  EXPECT_EQ(broker_->count(Op::PlaceOrder), 1u);
}

// A limit price worked out from a sub-dollar quote (ask 0.0013 less an offset of 0.05) must never reach a broker,
// nor a limit order without its limit.
TEST_F(PlaceOrderTest, RefusesALimitOrStopPriceThatIsMissingOrNotAboveZero) {
  connect();
  struct Case {
    const char* type;
    std::optional<double> price;
    std::optional<double> stop;
    std::string answer;
  };
  // A price that is present but not above 0 gets one of these two texts, whatever the order type.
  // A missing price gets a text that names the type, where STOP and STOP_MARKET both read "STOP".
  const std::string limit = "Limit price must be above 0";
  const std::string stop = "Stop price must be above 0";
  const std::string sent = "<ok: \"ok\">";
  // LIMIT and STOP_LIMIT need a limit price; STOP, STOP_MARKET and STOP_LIMIT need a stop price;
  // MARKET needs neither. When a STOP_LIMIT lacks both, the limit is the one reported.
  const std::vector<Case> cases{
      {"LIMIT", -0.0487, std::nullopt, limit},
      {"LIMIT", 0.0, std::nullopt, limit},
      {"STOP_LIMIT", -1.0, 5.0, limit},
      {"STOP_LIMIT", 5.0, 0.0, stop},
      {"STOP_MARKET", std::nullopt, -2.0, stop},
      {"LIMIT", 0.0012, std::nullopt, sent},
      {"STOP_LIMIT", 4.9, 5.0, sent},
      // Prices the order type does not carry are not sent, so they are not judged either.
      {"MARKET", -1.0, -1.0, sent},
      {"LIMIT", 5.0, -1.0, sent},
      {"STOP_MARKET", -1.0, 5.0, sent},
      // A type that needs a price is never sent without it: a broker would fill in a price of its own.
      {"LIMIT", std::nullopt, std::nullopt, "Limit price required for LIMIT orders"},
      {"LIMIT", std::nullopt, 5.0, "Limit price required for LIMIT orders"},
      {"STOP_LIMIT", std::nullopt, 5.0, "Limit price required for STOP_LIMIT orders"},
      {"STOP_LIMIT", 5.0, std::nullopt, "Stop price required for STOP_LIMIT orders"},
      {"STOP_LIMIT", std::nullopt, std::nullopt, "Limit price required for STOP_LIMIT orders"},
      {"STOP_MARKET", 5.0, std::nullopt, "Stop price required for STOP orders"},
      {"STOP", std::nullopt, std::nullopt, "Stop price required for STOP orders"},
      {"MARKET", std::nullopt, std::nullopt, sent},
  };
  // Compared after every case, so an order that was refused and still reached the broker shows up
  // under its own trace.
  std::size_t expected_calls = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + ::testing::PrintToString(c.price) + " " +
                 ::testing::PrintToString(c.stop));
    nlohmann::json order{{"symbol", "AAPL"}, {"side", "SELL"}, {"orderType", c.type}, {"quantity", 1}, {"tif", "DAY"}};
    // An absent price leaves the key out altogether; an explicit null is tried in the next loop.
    if (c.price) order["price"] = *c.price;
    if (c.stop) order["stopPrice"] = *c.stop;
    EXPECT_EQ(error_of(call("place_order", order)), c.answer);
    if (c.answer == sent) ++expected_calls;
    EXPECT_EQ(broker_->count(Op::PlaceOrder), expected_calls);
  }
  // The page's bridge writes NaN and infinities as null, which arrives as no price.
  for (const char* type : {"LIMIT", "STOP_LIMIT"}) {
    const nlohmann::json order{{"symbol", "AAPL"}, {"side", "BUY"},    {"orderType", type}, {"quantity", 2},
                               {"price", nullptr}, {"stopPrice", 5.0}, {"tif", "DAY"}};
    EXPECT_EQ(error_of(call("place_order", order)), std::string("Limit price required for ") + type + " orders");
  }
  EXPECT_EQ(broker_->count(Op::PlaceOrder), expected_calls);
  // Numbers the page cannot send, from any other caller.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    // refuse_prices is called directly because these values do not survive the trip through JSON.
    // Each needs more than a simple comparison: positive infinity is above 0, and NaN is not at or
    // below 0 either.
    EXPECT_EQ(refuse_prices(OrderRequest{"AAPL", "BUY", "LIMIT", 1, bad, std::nullopt, "DAY"}), limit);
    EXPECT_EQ(refuse_prices(OrderRequest{"AAPL", "BUY", "STOP_MARKET", 1, std::nullopt, bad, "DAY"}), stop);
  }
}

TEST_F(PlaceOrderTest, DebugLineIsWrittenBeforeTheChecks) {
  testkit::TempDir dir;
  const auto log = dir.path() / "debug.log";
  // The debug log's path and switch belong to the whole process, so they are kept here and put
  // back below. Only EXPECTs stand in between, so a failed check cannot skip the restore and leave
  // later tests logging into the removed folder.
  const auto previous_path = core::debug_log_path();
  const bool previous_enabled = core::debug_log_enabled();
  core::init_debug_log(log, true);

  // No broker: the line is still written, and a missing price and a null one read alike.
  EXPECT_EQ(error_of(call("place_order", {{"symbol", "aapl"},
                                          {"side", "BUY"},
                                          {"orderType", "MARKET"},
                                          {"quantity", 100},
                                          {"price", nullptr},
                                          {"tif", "DAY"}})),
            "Not connected");
  EXPECT_EQ(error_of(call("place_order", {{"symbol", "aapl"},
                                          {"side", "BUY"},
                                          {"orderType", "STOP_MARKET"},
                                          {"quantity", 0.5},
                                          {"stopPrice", 150},
                                          {"tif", "DAY"}})),
            "Not connected");
  // Restored before the file is read; a path that was not set goes back as an empty one.
  core::init_debug_log(previous_path.value_or(""), previous_enabled);

  std::ifstream in(log);
  std::vector<std::string> lines;
  // Cuts off the prefix the log puts before each message, up to the first "] ". The message has a
  // "] " of its own after "[order", which stays because find() takes the first.
  for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find("] ") + 2));
  // The integer 150 reads as Some(150.0) because a price is held as a double, and the symbol stays
  // in the page's lower case.
  EXPECT_THAT(lines, ElementsAre("[order] place_order: symbol=aapl side=BUY type=MARKET qty=100 price=None "
                                 "stop=None tif=DAY",
                                 "[order] place_order: symbol=aapl side=BUY type=STOP_MARKET qty=0.5 price=None "
                                 "stop=Some(150.0) tif=DAY"));
}

class CancelOrderTest : public DeskTest {};

// The account comes from the snapshot and the chain id from the page. The mixed case of
// "chain-Ab9" shows that the id is passed on unchanged.
TEST_F(CancelOrderTest, CancelsTheChainOfTheCurrentAccount) {
  connect();
  core::AppState s;
  s.current_account.emplace();
  s.current_account->id = "ACC-1";
  set_snapshot(s);
  broker_->set_confirmation(Op::CancelOrder, "Cancel requested");

  auto answer = call("cancel_order", {{"orderChainId", "chain-Ab9"}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "Cancel requested");
  EXPECT_THAT(broker_->calls_of(Op::CancelOrder).at(0).args, ElementsAre("ACC-1", "chain-Ab9"));

  broker_->fail_next(Op::CancelOrder, core::CoreError::http("404 Not Found"));
  EXPECT_EQ(error_of(call("cancel_order", {{"orderChainId", "gone"}})), "HTTP error: 404 Not Found");
}

TEST_F(CancelOrderTest, BrokerIsCheckedBeforeTheAccount) {
  // Neither a broker nor an account: the broker check answers.
  EXPECT_EQ(error_of(call("cancel_order", {{"orderChainId", "c"}})), "Not connected");
  connect();
  EXPECT_EQ(error_of(call("cancel_order", {{"orderChainId", "c"}})), "No account ID available");
  // A snapshot without a current account is answered just like no snapshot.
  set_snapshot(core::AppState{});
  EXPECT_EQ(error_of(call("cancel_order", {{"orderChainId", "c"}})), "No account ID available");
  EXPECT_EQ(broker_->count(Op::CancelOrder), 0u);
}

TEST_F(PlaceOrderTest, OrdersInFlightDoNotWaitForEachOther) {
  connect();
  broker_->hold(Op::PlaceOrder);
  const nlohmann::json order{{"symbol", "AAPL"}, {"side", "BUY"}, {"orderType", "MARKET"}, {"quantity", 1},
                             {"tif", "DAY"}};
  // Each call() waits for its answer, and the held broker gives none yet, so both need a thread of
  // their own.
  auto first = std::async(std::launch::async, [&] { return call("place_order", order); });
  auto second = std::async(std::launch::async, [&] { return call("place_order", order); });
  // Both calls are inside the broker before either has returned. If orders went one after the
  // other, the count would stay at 1.
  ASSERT_TRUE(testkit::eventually([&] { return broker_->count(Op::PlaceOrder) == 2; }));
  // While both jobs hold the broker, the snapshot and the broker stay free for everyone else.
  EXPECT_TRUE(state_->trading_state.try_lock().has_value());
  EXPECT_EQ(state_->broker.broker_client(), broker_);
  // Has to come before get(), which waits for calls that cannot end while the broker holds them.
  broker_->release(Op::PlaceOrder);
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
}

}  // namespace
}  // namespace orvane::app
