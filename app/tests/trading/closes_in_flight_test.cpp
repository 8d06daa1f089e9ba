#include "app/trading/closes_in_flight.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "desk_fixture.hpp"

namespace orvane::app {
namespace {

using testing::position;

core::Order order(std::string id, std::string side, double quantity, std::string status,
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
  core::AppState snapshot;
  double in_flight;
  ConnectionGeneration generation = 1;
};

struct Scenario {
  const char* name;
  core::AppState booked_on;  // the snapshot the closes were booked against
  std::vector<double> closes;
  std::vector<Step> steps;
};

TEST(ClosesInFlight, ACloseCountsUntilThePositionsShowItOrItsOrderEndsUnfilled) {
  const auto long10 = [] { return std::vector{position("AAPL", 10)}; };
  const std::vector<Scenario> scenarios{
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
      {"a new connection forgets it", shows(long10()), {10}, {{shows(long10()), 0, 2}}},
  };
  for (const auto& s : scenarios) {
    SCOPED_TRACE(s.name);
    ClosesInFlight closes;
    const double position = position_to_close(s.booked_on, "AAPL")->quantity.value();
    for (double quantity : s.closes) (void)closes.book(s.booked_on, 1, "AAPL", position, quantity);
    for (std::size_t i = 0; i < s.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      closes.follow(s.steps[i].snapshot, s.steps[i].generation);
      EXPECT_EQ(closes.in_flight("AAPL"), s.steps[i].in_flight);
    }
  }
}

TEST(ClosesInFlight, WhatIsLeftAndReleasedBookings) {
  ClosesInFlight closes;
  const auto snapshot = shows({position("AAPL", 10)});
  EXPECT_EQ(closes.left(snapshot, 1, "AAPL", 10), 10);
  const auto half = closes.book(snapshot, 1, "AAPL", 10, 5);
  EXPECT_EQ(closes.left(snapshot, 1, "AAPL", 10), 5);
  {
    CloseBooking rest(closes, closes.book(snapshot, 1, "AAPL", 10, 5));
    EXPECT_EQ(closes.left(snapshot, 1, "AAPL", 10), 0);
  }
  // The booking went without being kept: its close never reached the broker.
  EXPECT_EQ(closes.left(snapshot, 1, "AAPL", 10), 5);
  {
    CloseBooking rest(closes, closes.book(snapshot, 1, "AAPL", 10, 5));
    rest.keep();
  }
  EXPECT_EQ(closes.left(snapshot, 1, "AAPL", 10), 0);
  closes.release(half);
  EXPECT_EQ(closes.left(snapshot, 1, "AAPL", 10), 5);
}

}  // namespace
}  // namespace orvane::app
