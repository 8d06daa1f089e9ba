/*
 * Feeds ClosesInFlight hand-made broker snapshots and checks how much of the AAPL position it
 * holds as claimed by closes and orders. The table-driven tests share one path: a fresh tracker
 * takes in a starting state, closes are booked against it, later snapshots are folded in one by
 * one, and the claim is compared with the row. Order matters, since the tracker judges each
 * snapshot by what it saw before. A booking returns a ticket, and CloseBooking wraps it so that
 * the claim goes with the scope unless it was kept. The later tests also check how the position is
 * split and the refusal text built from that split.
 */
#include "app/trading/closes_in_flight.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "desk_fixture.hpp"

namespace orvane::app {
namespace {

using testing::position;

// An order with no `filled` has an unknown fill, which is not the same as a fill of 0: a FILLED
// order without one counts as filled in full. `status` has no default because an order without a
// status is a case of its own, one that does not count.
core::Order order(std::string id, std::string side, double quantity, std::optional<std::string> status,
                  std::optional<double> filled = std::nullopt, std::string symbol = "AAPL") {
  core::Order o;
  o.orderId = std::move(id);
  o.instrument = std::move(symbol);
  o.side = std::move(side);
  o.quantity = quantity;
  o.status = std::move(status);
  o.filledQuantity = filled;
  return o;
}

// Without an account, current_account stays unset, so snapshots built that way all look like the
// same account. Naming one in a later snapshot is a switch, and the claims then go out of sight.
core::AppState shows(std::vector<core::Position> positions, std::vector<core::Order> orders = {},
                     std::optional<std::string> account = std::nullopt) {
  core::AppState s;
  s.positions = std::move(positions);
  s.orders = std::move(orders);
  if (account) {
    core::Account a;
    a.id = *account;
    s.current_account = a;
  }
  return s;
}

// What the broker reports after a close was booked, and how much of AAPL is then still in flight.
struct Step {
  // Handed to the tracker after the earlier steps of its row, so its meaning depends on them.
  core::AppState snapshot;
  double in_flight;
  // The closes are booked on generation 1; a step with 2 stands for the first snapshot after a
  // reconnect.
  ConnectionGeneration generation = 1;
};

// One row of the table. With `closes` empty, the row is about orders alone: what is in flight then
// comes from orders that were working or that filled.
struct Scenario {
  const char* name;
  core::AppState booked_on;  // the snapshot the closes were booked against, followed before they were
  // Sizes without a sign, booked in this order. The side comes from the sign of the position, so
  // 10 against a position of -10 is a buy.
  std::vector<double> closes;
  std::vector<Step> steps;
};

// Each row replays a short history, and the expected number is what a further close must leave
// alone. Two things lower it: the positions moving towards zero, and an order ending with part of
// it unfilled.
TEST(ClosesInFlight, ACloseCountsUntilThePositionsShowItOrItsOrderEndsUnfilled) {
  const auto long10 = [] { return std::vector{position("AAPL", 10)}; };
  // Sells 4 of the 10 under id 5, so it differs from the closes' orders (ids 7 and 8) in both id
  // and size. That lets a row tell which of them a fall of the position was credited to.
  const auto take_profit = [&](std::string status, std::optional<double> filled = std::nullopt) {
    return order("5", "SELL", 4, std::move(status), filled);
  };
  // The first row traced: a sell of 10 with 4 filled has 6 to go. At 7 filled and the position
  // still 6, 3 are unfilled and 3 filled but not shown, so still 6. Filled in full with the
  // position at 3, half of those 6 are shown and 3 remain; with the position gone, 0. In the rows
  // on sharing a fall, 10 to 4 is a fall of 6: it covers the close of 6 and leaves the
  // take-profit's 4, until that order is cancelled too.
  const std::vector<Scenario> scenarios{
      {"a working order the other way counts what is unfilled of it, and its fills until shown",
       shows({position("AAPL", 6)}, {order("5", "SELL", 10, "WORKING", 4)}),
       {},
       {{shows({position("AAPL", 6)}, {order("5", "SELL", 10, "WORKING", 4)}), 6},
        {shows({position("AAPL", 6)}, {order("5", "SELL", 10, "WORKING", 7)}), 6},
        {shows({position("AAPL", 3)}, {order("5", "SELL", 10, "FILLED", 10)}), 3},
        {shows({}, {order("5", "SELL", 10, "FILLED", 10)}), 0}}},
      {"a take-profit that filled counts until the positions show it",
       shows(long10(), {take_profit("WORKING")}),
       {},
       {{shows(long10(), {take_profit("FILLED", 4)}), 4},
        {shows({position("AAPL", 6)}, {take_profit("FILLED", 4)}), 0}}},
      {"the positions show a fill before the order does",
       shows(long10(), {take_profit("WORKING")}),
       {},
       {{shows({position("AAPL", 6)}, {take_profit("WORKING")}), 0},
        {shows({position("AAPL", 6)}, {take_profit("FILLED", 4)}), 0}}},
      {"a fall is the filled order's, not the cancelled one's",
       shows(long10(), {take_profit("WORKING")}),
       {6},
       {{shows({position("AAPL", 4)}, {take_profit("WORKING"), order("7", "SELL", 6, "FILLED", 6)}), 4},
        {shows({position("AAPL", 4)}, {take_profit("CANCELED", 0), order("7", "SELL", 6, "FILLED", 6)}), 0}}},
      {"a fall shown before either order says which filled is shared again once one does",
       shows(long10(), {take_profit("WORKING")}),
       {6},
       {{shows({position("AAPL", 4)}, {take_profit("WORKING"), order("7", "SELL", 6, "WORKING", 0)}), 4},
        {shows({position("AAPL", 4)}, {take_profit("CANCELED", 0), order("7", "SELL", 6, "FILLED", 6)}), 0}}},
      {"orders the same way, ended, without a status or on another symbol do not count",
       shows({position("AAPL", 10), position("MSFT", 10)},
             {order("1", "BUY", 5, "WORKING"), order("2", "SELL", 5, "FILLED", 5), order("3", "SELL", 5, "COMPLETED"),
              order("4", "SELL", 5, "WORKING", 0, "MSFT")}),
       {},
       {{shows({position("AAPL", 10)}, {order("1", "BUY", 5, "WORKING"), order("5", "SELL", 5, std::nullopt)}), 0}}},
      {"a short position counts the working buys",
       shows({position("AAPL", -10)}, {order("5", "BUY", 3, "PENDING")}),
       {},
       {{shows({position("AAPL", -10)}, {order("5", "BUY", 3, "PENDINGCANCEL")}), 3}}},
      {"a close whose order works is counted once",
       shows(long10()),
       {10},
       {{shows(long10(), {order("7", "SELL", 10, "WORKING")}), 10}}},
      {"a new connection counts the orders its snapshot lists working",
       shows(long10()),
       {10},
       {{shows(long10(), {order("5", "SELL", 10, "WORKING")}), 10, 2}}},
      {"an order listed filled before its fill is known filled all of it",
       shows(long10()),
       {10},
       {{shows(long10(), {order("7", "SELL", 10, "FILLED")}), 10}}},
      {"its fill counts until the positions show it",
       shows(long10()),
       {10},
       {{shows(long10(), {order("7", "SELL", 10, "FILLED", 10)}), 10},
        {shows(long10(), {order("7", "SELL", 10, "FILLED", 10)}), 10},
        {shows({}, {order("7", "SELL", 10, "FILLED", 10)}), 0}}},
      {"a position shown at zero ends it", shows(long10()), {10}, {{shows({position("AAPL", 0)}), 0}}},
      {"a partial fill shown leaves the rest", shows(long10()), {10}, {{shows({position("AAPL", 4)}), 4}}},
      {"cancelled unfilled: all of it is free again",
       shows(long10()),
       {10},
       {{shows(long10(), {order("7", "SELL", 10, "WORKING")}), 10},
        {shows(long10(), {order("7", "SELL", 10, "CANCELLED", 0)}), 0}}},
      {"rejected or expired: the same",
       shows(long10()),
       {4, 6},
       {{shows(long10(), {order("7", "SELL", 4, "REJECTED"), order("8", "SELL", 6, "EXPIRED")}), 0}}},
      {"partly filled, then cancelled: the fill stays until shown",
       shows(long10()),
       {10},
       {{shows(long10(), {order("7", "SELL", 10, "CANCELED", 4)}), 4}, {shows({position("AAPL", 6)}), 0}}},
      {"an order it was booked beside is not its own",
       shows(long10(), {order("5", "SELL", 10, "WORKING")}),
       {10},
       {{shows(long10(), {order("5", "SELL", 10, "CANCELLED", 0)}), 10}}},
      {"an order of the other side or another size is not its own",
       shows(long10()),
       {10},
       {{shows(long10(), {order("7", "BUY", 10, "CANCELLED"), order("8", "SELL", 3, "CANCELLED")}), 10}}},
      {"a signed sell quantity is its size",
       shows(long10()),
       {10},
       {{shows(long10(), {order("7", "SELL", -10, "CANCELLED")}), 0}}},
      {"two closes are shown earliest first",
       shows(long10()),
       {5, 5},
       {{shows({position("AAPL", 5)}), 5}, {shows({position("AAPL", 2)}), 2}}},
      {"a position that grew first, then fell by the close",
       shows(long10()),
       {10},
       {{shows({position("AAPL", 15)}), 10}, {shows({position("AAPL", 5)}), 0}}},
      {"a position turned round leaves nothing to close", shows(long10()), {10}, {{shows({position("AAPL", -3)}), 0}}},
      {"a short position's close is a buy",
       shows({position("AAPL", -10)}),
       {10},
       {{shows({position("AAPL", -10)}, {order("7", "BUY", 10, "CANCELLED")}), 0}}},
      {"another symbol's moves are not its own",
       shows({position("AAPL", 10), position("MSFT", 10)}),
       {10},
       {{shows({position("AAPL", 10), position("MSFT", 0)}, {order("7", "SELL", 10, "CANCELLED", 0, "MSFT")}), 10}}},
      {"another account forgets it", shows(long10()), {10}, {{shows(long10(), {}, "U2"), 0}}},
      {"a new connection keeps a close still waiting for its answer until the positions show it",
       shows(long10()),
       {10},
       {{shows(long10()), 10, 2}, {shows({position("AAPL", 0)}), 0, 2}}},
  };
  for (const auto& s : scenarios) {
    SCOPED_TRACE(s.name);
    ClosesInFlight closes;
    // Gives the tracker its baseline. In the rows without closes this is the one chance to see the
    // take-profit working at a position of 10, and its later fill of 4 counts because of that; an
    // order first seen already filled, like order 2, does not.
    closes.follow(s.booked_on, 1);
    // Signed, so -10 for a short. Each row's starting snapshot must hold an AAPL position with a
    // quantity, as both the lookup and value() rely on it.
    const double position = position_to_close(s.booked_on, "AAPL")->quantity.value();
    // The ticket is dropped on purpose: a bare ticket releases nothing by itself, so the claim
    // stays until the snapshots end it. Each close gets the same full position, even when an
    // earlier one in the row has already claimed part of it.
    for (double quantity : s.closes) (void)closes.book(s.booked_on, 1, "AAPL", position, quantity);
    for (std::size_t i = 0; i < s.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      // One tracker runs through all the steps of a row, so a step can't be moved or removed
      // without changing what the next ones mean.
      closes.follow(s.steps[i].snapshot, s.steps[i].generation);
      EXPECT_EQ(closes.in_flight("AAPL"), s.steps[i].in_flight);
    }
  }
}

// A server that holds a request carries it out whether or not our connection lives: a close the broker never
// answered counts on the next connection, until the positions or its order show what became of it. One the
// broker took is in the next connection's lists already.
TEST(ClosesInFlight, ACloseThatGotNoAnswerOutlivesItsConnection) {
  // Taken maps to keep() and Unanswered to keep_unanswered(). Both let the claim outlive its
  // CloseBooking; they differ in what happens to it on the next connection.
  enum class Answer { Taken, Unanswered };
  struct Case {
    const char* name;
    Answer answer;
    std::vector<Step> steps;  // after the close of 10 was answered so
    // The values are left, on_orders, in_flight and unanswered. The first three add up to the size
    // of the position; unanswered is the part of in_flight without an answer, not an extra amount,
    // so {0, 0, 10, 10} describes a position of 10.
    CloseRoom room;           // at the last step
  };
  const auto long10 = [](std::vector<core::Order> orders = {}, std::optional<std::string> account = "U1") {
    return shows({position("AAPL", 10)}, std::move(orders), std::move(account));
  };
  // Same side and size as the close of 10, so nothing but its presence in the booking snapshot
  // shows that it is not the close's own order.
  const auto beside = order("5", "SELL", 10, "WORKING");  // working when the close was booked
  // In the row with the order beside, 10 on that order and 10 for the unanswered close make 20,
  // more than the position of 10: the claims are not capped by it. Cancelling order 5 then frees
  // its own 10 and leaves the close's 10.
  const std::vector<Case> cases{
      {"taken: the new connection's lists say what there is", Answer::Taken, {{long10(), 0, 2}}, {10, 0, 0, 0}},
      {"no answer: it counts on the new connection", Answer::Unanswered, {{long10(), 10, 2}}, {0, 0, 10, 10}},
      {"no answer: and on the one after", Answer::Unanswered, {{long10(), 10, 2}, {long10(), 10, 3}}, {0, 0, 10, 10}},
      {"no answer: its order shows on the new connection, then ends unfilled",
       Answer::Unanswered,
       {{long10({order("7", "SELL", 10, "WORKING")}), 10, 2}, {long10({order("7", "SELL", 10, "CANCELLED", 0)}), 0, 2}},
       {10, 0, 0, 0}},
      {"no answer: an order it was booked beside is not its own on the new connection",
       Answer::Unanswered,
       {{long10({beside}), 20, 2}, {long10({order("5", "SELL", 10, "CANCELLED", 0)}), 10, 2}},
       {0, 0, 10, 10}},
      {"no answer: the positions show it carried out",
       Answer::Unanswered,
       {{long10(), 10, 2}, {shows({}, {}, "U1"), 0, 2}},
       {0, 0, 0, 0}},
      {"no answer: it does not count on another account",
       Answer::Unanswered,
       {{long10({}, "U2"), 0, 2}},
       {10, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClosesInFlight closes;
    const auto booked_on = long10({beside});
    closes.follow(booked_on, 1);
    {
      // The booking has to be marked as kept before this block ends, or its claim would be
      // released there.
      CloseBooking close(closes, closes.book(booked_on, 1, "AAPL", 10, 10));
      c.answer == Answer::Taken ? close.keep() : close.keep_unanswered();
    }
    // Order 5 comes back on connection 2 in one row, so the tracker has to remember that the close
    // was booked beside it even after a snapshot without it.
    closes.follow(long10(), 1);  // the broker's lists drop the order beside before the connection ends
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      closes.follow(c.steps[i].snapshot, c.steps[i].generation);
      EXPECT_EQ(closes.in_flight("AAPL"), c.steps[i].in_flight);
    }
    const auto& last = c.steps.back();
    // An empty list means the position is gone, as in the row where the close was carried out;
    // there is then nothing to split and each part of the room is 0.
    const double position = last.snapshot.positions.empty() ? 0 : last.snapshot.positions[0].quantity.value();
    const CloseRoom room = closes.room(last.snapshot, last.generation, "AAPL", position);
    EXPECT_EQ(room.left, c.room.left);
    EXPECT_EQ(room.on_orders, c.room.on_orders);
    EXPECT_EQ(room.in_flight, c.room.in_flight);
    EXPECT_EQ(room.unanswered, c.room.unanswered);
  }
}

// A request carries its account, so the server carries a close out on it whichever account the page shows by
// then. The close of 10 on U1 waits aside while U2 is shown (itself long 6 in the same symbol, with a close of its
// own), and is judged against U1's own lists once the page is back on U1: the first snapshot there has no
// positions yet, as after any switch.
TEST(ClosesInFlight, AClosesClaimStaysWithItsAccount) {
  // None leaves the booking open through all the steps: its 10 counts as in flight but not as
  // unanswered. Failed means that the claim must go.
  enum class Answer { None, Taken, Unanswered, Failed };
  struct Back {
    core::AppState snapshot;
    // Decides what an empty position list means. Unlisted, it says nothing about the position and
    // the claim of 10 stands; listed, it shows the position closed and the claim ends.
    bool listed;  // the broker listed the snapshot's positions
    double in_flight;
    ConnectionGeneration generation = 1;
  };
  struct Case {
    const char* name;
    Answer answer;  // what the broker said of the close while U2 was shown
    std::vector<Back> back;
    CloseRoom room;  // at the last snapshot
  };
  const auto u1 = [](std::vector<core::Position> positions, std::vector<core::Order> orders = {}) {
    return shows(std::move(positions), std::move(orders), "U1");
  };
  const auto long10 = [&](std::vector<core::Order> orders = {}) {
    return u1({position("AAPL", 10)}, std::move(orders));
  };
  // A taken close has no claim of its own left once U1 is listed: if its order works, the 10 is on
  // orders, and otherwise all 10 are free. An unanswered one keeps its 10 until a listing without
  // the position, or its order's end, settles it. Once settled it stays so: after a listing with
  // no position, a new position of 10 is free in full.
  const std::vector<Case> cases{
      {"still unanswered: it counts back on U1",
       Answer::None,
       {{u1({}), false, 10}, {long10(), true, 10}},
       {0, 0, 10, 0}},
      {"no answer: it counts back on U1",
       Answer::Unanswered,
       {{u1({}), false, 10}, {long10(), true, 10}},
       {0, 0, 10, 10}},
      {"no answer: and on a new connection made while away",
       Answer::Unanswered,
       {{long10(), true, 10, 2}},
       {0, 0, 10, 10}},
      {"no answer: U1's lists show it carried out, and a position bought since closes whole",
       Answer::Unanswered,
       {{u1({}), false, 10}, {u1({}), true, 0}, {long10(), true, 0}},
       {10, 0, 0, 0}},
      {"no answer: its order shows on U1 rejected",
       Answer::Unanswered,
       {{long10({order("7", "SELL", 10, "REJECTED", 0)}), true, 0}},
       {10, 0, 0, 0}},
      {"taken: its order works on U1",
       Answer::Taken,
       {{long10({order("7", "SELL", 10, "WORKING")}), true, 10}},
       {0, 10, 0, 0}},
      {"taken: U1's lists say what there is", Answer::Taken, {{long10(), true, 0}}, {10, 0, 0, 0}},
      {"failed: it never reached the broker", Answer::Failed, {{long10(), true, 0}}, {10, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClosesInFlight closes;
    closes.positions_listed(long10(), 1);
    // Stays in scope until the end of the row, so the broker's answer can arrive while the other
    // account is shown.
    CloseBooking close(closes, closes.book(long10(), 1, "AAPL", 10, 10));

    const auto long6 = shows({position("AAPL", 6)}, {}, "U2");
    // The switch itself: a first snapshot of U2 without positions, followed by its real list. The
    // empty one must not be taken as proof that U1's close was carried out.
    closes.follow(shows({}, {}, "U2"), 1);
    closes.positions_listed(long6, 1);
    EXPECT_EQ(closes.in_flight("AAPL"), 0);
    // All 6 are free, although U1's close of 10 in the same symbol is larger than this whole
    // position.
    EXPECT_EQ(closes.room(long6, 1, "AAPL", 6).left, 6);
    // The temporary lives until the end of the statement, so keep() runs before it would release
    // the claim. This claim has to stay on U2: back on U1 the rows expect 10, not 16.
    CloseBooking(closes, closes.book(long6, 1, "AAPL", 6, 6)).keep();
    if (c.answer == Answer::Taken) close.keep();
    if (c.answer == Answer::Unanswered) close.keep_unanswered();
    // Assigning an empty booking lets go of the ticket held before, with the same effect as
    // leaving the scope without keeping it.
    if (c.answer == Answer::Failed) close = CloseBooking();

    for (std::size_t i = 0; i < c.back.size(); ++i) {
      SCOPED_TRACE("back, step " + std::to_string(i));
      const auto& b = c.back[i];
      b.listed ? closes.positions_listed(b.snapshot, b.generation) : closes.follow(b.snapshot, b.generation);
      EXPECT_EQ(closes.in_flight("AAPL"), b.in_flight);
    }
    const auto& last = c.back.back();
    // The position can be a fixed 10 because each row ends on a snapshot that is long 10; a new
    // row must do so too.
    const CloseRoom room = closes.room(last.snapshot, last.generation, "AAPL", 10);
    EXPECT_EQ(room.left, c.room.left);
    EXPECT_EQ(room.on_orders, c.room.on_orders);
    EXPECT_EQ(room.in_flight, c.room.in_flight);
    EXPECT_EQ(room.unanswered, c.room.unanswered);
  }
}

// An order that ended has taken all it will once positions read after its end arrive: its claim ends with what
// they show of it, whatever else moved the position in the same report. One the IBKR client no longer lists may
// have filled a moment before the listing, its fill still on the way: it counts as it last worked until then.
TEST(ClosesInFlight, AnEndedOrderCountsUntilPositionsReadAfterItsEnd) {
  // Follow brings news of orders, and its positions may be older than that news. Listed brings
  // positions read after all that was folded in before. ListedFromMark brings positions read at
  // some time after the mark, so they prove nothing about an order whose end was folded in later
  // than that.
  enum class How { Follow, Listed, ListedFromMark };
  // Hides the Step declared above for the whole test. It has no generation because these rows stay
  // on one connection.
  struct Step {
    core::AppState snapshot;
    How how;
    double in_flight;
    bool mark_before = false;  // the mark a refresh takes before it reads, taken before this step
  };
  struct Case {
    const char* name;
    core::AppState booked_on;
    double close;  // booked against the first position; 0 for none
    std::vector<Step> steps;
    // Rows give three values, so unanswered takes its default, and this test does not compare it.
    CloseRoom room;  // at the last step
  };
  const auto long10 = [](std::vector<core::Order> orders = {}) { return shows({position("AAPL", 10)}, orders); };
  // Works on a copy and leaves the quantity and fill as they were, so the order still says how it
  // last worked: a sell of 10 with 0 filled keeps counting 10.
  const auto not_listed = [](core::Order o) {
    o.status = "NOT LISTED";
    o.finalStatus = true;
    return o;
  };
  const auto close10 = order("7", "SELL", 10, "WORKING", 0);
  const auto buy17 = [](const char* status, double filled) { return order("7", "BUY", 17, status, filled); };
  const auto short17 = [](std::vector<core::Order> orders = {}) { return shows({position("AAPL", -17)}, orders); };
  // In the last row a buy of 17 closes a short of 17, and the position ends at -5. That is a move
  // of only 12, yet the claim goes to 0 and not to 5, because the positions were read after the
  // fill. The listing just before it does not end the claim, as its mark is older than the fill.
  // The order that is listed again shows the other side: it works, so even a fresh listing leaves
  // its 4.
  const std::vector<Case> cases{
      {"a close no longer listed counts until positions after its end, its fill coming after the listing",
       long10(),
       10,
       {{long10({close10}), How::Follow, 10},
        {long10({not_listed(close10)}), How::Follow, 10},
        {long10({order("7", "SELL", 10, "FILLED", 10)}), How::Follow, 10},
        {shows({}, {order("7", "SELL", 10, "FILLED", 10)}), How::Listed, 0}},
       {0, 0, 0}},
      {"a close no longer listed is in flight, not on an order to cancel",
       long10(),
       10,
       {{long10({close10}), How::Follow, 10}, {long10({not_listed(close10)}), How::Follow, 10}},
       {0, 0, 10}},
      {"another program's sell no longer listed, with positions read after the listing",
       long10({order("5", "SELL", 4, "WORKING", 0)}),
       0,
       {{shows({position("AAPL", 6)}, {not_listed(order("5", "SELL", 4, "WORKING", 0))}), How::ListedFromMark, 0,
         true}},
       {6, 0, 0}},
      {"one no longer listed and then reported again works again",
       long10({order("5", "SELL", 4, "WORKING", 0)}),
       0,
       {{long10({not_listed(order("5", "SELL", 4, "WORKING", 0))}), How::Follow, 4},
        {long10({order("5", "SELL", 4, "WORKING", 0)}), How::Follow, 4},
        {long10({order("5", "SELL", 4, "WORKING", 0)}), How::Listed, 4}},
       {6, 4, 0}},
      {"a filled close ends on the positions after it, though a sell moved the position in the same report",
       short17(),
       17,
       {{short17({buy17("FILLED", 17), order("8", "SELL", 5, "FILLED", 5)}), How::Follow, 17},
        {shows({position("AAPL", -5)}, {buy17("FILLED", 17), order("8", "SELL", 5, "FILLED", 5)}), How::Listed, 0}},
       {5, 0, 0}},
      {"positions a refresh read before the fill was folded in do not end it",
       short17(),
       17,
       {{short17({buy17("WORKING", 0)}), How::Follow, 17},
        {short17({buy17("FILLED", 17)}), How::Follow, 17, true},
        {short17({buy17("FILLED", 17)}), How::ListedFromMark, 17},
        {shows({position("AAPL", -5)}, {buy17("FILLED", 17)}), How::Listed, 0}},
       {5, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClosesInFlight closes;
    closes.positions_listed(c.booked_on, 1);
    const double first = c.booked_on.positions.at(0).quantity.value();
    // Booked and kept in one statement, as a close the broker took. The size is positive even when
    // `first` is negative.
    if (c.close > 0) CloseBooking(closes, closes.book(c.booked_on, 1, "AAPL", first, c.close)).keep();
    // Lives outside the loop because a mark taken before one step is used by a later one, with the
    // fill folded in between.
    std::optional<ClosesInFlight::Mark> mark;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& step = c.steps[i];
      // Has to come before the switch: taken after this step's snapshot, the mark would be newer
      // than the end it is meant to precede.
      if (step.mark_before) mark = closes.mark();
      switch (step.how) {
        case How::Follow:
          closes.follow(step.snapshot, 1);
          break;
        case How::Listed:
          closes.positions_listed(step.snapshot, 1);
          break;
        case How::ListedFromMark:
          closes.positions_listed(step.snapshot, 1, mark);
          break;
      }
      EXPECT_EQ(closes.in_flight("AAPL"), step.in_flight);
    }
    const auto& last = c.steps.back().snapshot;
    const double position = last.positions.empty() ? 0 : last.positions[0].quantity.value();
    const CloseRoom room = closes.room(last, 1, "AAPL", position);
    EXPECT_EQ(room.left, c.room.left);
    EXPECT_EQ(room.on_orders, c.room.on_orders);
    EXPECT_EQ(room.in_flight, c.room.in_flight);
  }
}

// The snapshot stays the same throughout, so each change in what is left comes from a booking
// made, kept or released.
TEST(ClosesInFlight, WhatIsLeftAndReleasedBookings) {
  ClosesInFlight closes;
  const auto snapshot = shows({position("AAPL", 10)});
  const auto left = [&] { return closes.room(snapshot, 1, "AAPL", 10).left; };
  EXPECT_EQ(left(), 10);
  // A bare ticket, with no CloseBooking to release it, so its 5 stay claimed until release() is
  // called with it.
  const auto half = closes.book(snapshot, 1, "AAPL", 10, 5);
  EXPECT_EQ(left(), 5);
  {
    CloseBooking rest(closes, closes.book(snapshot, 1, "AAPL", 10, 5));
    // 10 less the two bookings of 5.
    EXPECT_EQ(left(), 0);
  }
  // The booking went without being kept: its close never reached the broker.
  EXPECT_EQ(left(), 5);
  {
    CloseBooking rest(closes, closes.book(snapshot, 1, "AAPL", 10, 5));
    rest.keep();
  }
  EXPECT_EQ(left(), 0);
  // Frees the 5 of this ticket alone. The 5 kept above stay claimed, so 5 of the 10 are left, not
  // all of them.
  closes.release(half);
  EXPECT_EQ(left(), 5);
}

// A fall of the position is the close's that filled, not the take-profit's that still works: the refusal names
// the take-profit as the thing to cancel.
TEST(ClosesInFlight, AFallIsTheFilledOrdersNotAWorkingOnes) {
  ClosesInFlight closes;
  const auto take_profit = order("5", "SELL", 4, "WORKING");
  // Shows the take-profit working before the close is booked, so that it can't be mistaken for the
  // close's own order later.
  closes.follow(shows({position("AAPL", 10)}, {take_profit}), 1);
  (void)closes.book(shows({position("AAPL", 10)}, {take_profit}), 1, "AAPL", 10, 6);
  const auto filled = shows({position("AAPL", 4)}, {take_profit, order("7", "SELL", 6, "FILLED", 6)});
  // The new snapshot goes straight to room() without a follow() first, so room() has to take its
  // orders and its fall into account by itself.
  const CloseRoom room = closes.room(filled, 1, "AAPL", 4);
  EXPECT_EQ(room.left, 0);
  // The fall from 10 to 4 equals the 6 that order 7 filled. Credited to the take-profit first, it
  // would leave 0 on orders and 4 in flight, and the user would be told to wait for a fill when
  // the order needs cancelling.
  EXPECT_EQ(room.on_orders, 4);
  EXPECT_EQ(room.in_flight, 0);
}

// What takes the position decides the refusal's text: the orders to cancel are named, with their side.
TEST(ClosesInFlight, TheRoomSaysWhatTakesThePosition) {
  struct Case {
    const char* name;
    core::AppState snapshot;
    double close;  // booked before the orders were shown; 0 for none, below 0 for one that got no answer
    CloseRoom room;
    // Empty when something is left to close; the text is then not checked.
    std::string refusal;
  };
  // The fill is left unknown, and a working order like that counts with its full quantity.
  const auto working = [](double quantity, const char* side = "SELL") { return order("5", side, quantity, "WORKING"); };
  // Where an order and a close share the position their sizes differ, 4 and 6. An order on the
  // same side and of the close's size could be taken for the close's own and counted once. Amounts
  // are sizes without a sign, so a short of 2.5 gives 2.5 on orders.
  const std::vector<Case> cases{
      {"working sells take it all",
       shows({position("AAPL", 10)}, {working(10)}),
       0,
       {0, 10, 0},
       "Nothing left to close for aapl: 10 are on working sell orders; cancel them first"},
      {"working buys on a short position",
       shows({position("AAPL", -2.5)}, {working(2.5, "BUY")}),
       0,
       {0, 2.5, 0},
       "Nothing left to close for aapl: 2.5 are on working buy orders; cancel them first"},
      {"a close not shown yet takes it all",
       shows({position("AAPL", 10)}),
       10,
       {0, 0, 10},
       "Nothing left to close for aapl: earlier closes are still being filled"},
      {"both",
       shows({position("AAPL", 10)}, {working(4)}),
       6,
       {0, 4, 6},
       "Nothing left to close for aapl: 4 are on working sell orders (cancel them first) and earlier closes are "
       "still being filled"},
      {"a working sell of 4 leaves 6", shows({position("AAPL", 10)}, {working(4)}), 0, {6, 4, 0}, ""},
      {"a close that got no answer takes it all",
       shows({position("AAPL", 10)}),
       -10,
       {0, 0, 10, 10},
       "Nothing left to close for aapl: an earlier close got no answer and may still be carried out; check the "
       "positions"},
      {"working sells beside a close that got no answer",
       shows({position("AAPL", 10)}, {working(4)}),
       -6,
       {0, 4, 6, 6},
       "Nothing left to close for aapl: 4 are on working sell orders (cancel them first) and an earlier close got "
       "no answer and may still be carried out; check the positions"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClosesInFlight closes;
    const double position = c.snapshot.positions.at(0).quantity.value();
    // Booked on the positions alone, so the working order is not among those the close was booked
    // beside. The dropped ticket leaves the close waiting for its answer, which the refusal words
    // as still being filled.
    if (c.close > 0) (void)closes.book(shows(c.snapshot.positions), 1, "AAPL", position, c.close);
    if (c.close < 0) {
      // The minus sign in the row only marks the missing answer, so it is taken off before
      // booking.
      CloseBooking(closes, closes.book(shows(c.snapshot.positions), 1, "AAPL", position, -c.close)).keep_unanswered();
    }
    const CloseRoom room = closes.room(c.snapshot, 1, "AAPL", position);
    EXPECT_EQ(room.left, c.room.left);
    EXPECT_EQ(room.on_orders, c.room.on_orders);
    EXPECT_EQ(room.in_flight, c.room.in_flight);
    EXPECT_EQ(room.unanswered, c.room.unanswered);
    if (!c.refusal.empty()) {
      // The last argument says whether the position is long, which picks "sell" or "buy" for the
      // orders to cancel. The symbol is printed as passed in, hence the lower case here beside
      // "AAPL" in the tracker.
      EXPECT_EQ(nothing_left_to_close("aapl", room, position > 0), c.refusal);
    }
  }
}

}  // namespace
}  // namespace orvane::app
