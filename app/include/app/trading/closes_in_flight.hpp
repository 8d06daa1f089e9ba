#pragma once
// What the orders still working and the closes in flight take of each position. A broker reports positions
// later than fills (IBKR polls them every 10 seconds), so a close worked out from the position alone would sell
// what an earlier close already sold; and an order the other way that is still working (a take-profit, a stop,
// a close from an earlier connection or another program) sells its part whenever the market reaches it. Either
// would turn the position round.
//
// Each of them is a claim on its symbol's position: a close this program sent counts from before the broker has
// it, an order the other way counts from when the snapshot first shows it working. A claim counts until the
// positions show what it took, or until its order ends (then what did not fill is free again). An order that is
// also a close of this program is one claim.
//
// The claims belong to one connection and one account: a new connection, or a snapshot on another account,
// forgets them all, and the orders its snapshot lists working are claims again from there.
//
// Every caller holds the trading snapshot's lock, so that what a close reads of the snapshot and what it books
// here are one step; the inner mutex only keeps a booking released from a finished task safe.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/state/broker_link.hpp"
#include "core/state/app_state.hpp"

namespace orvane::app {

// What the claims on one position take of it, and what they leave for a new close.
struct CloseRoom {
  double left = 0;
  double on_orders = 0;  // taken by the unfilled part of orders the other way that are working
  double in_flight = 0;  // taken by closes and fills the snapshot does not show as working orders
};

// Why a close of `symbol` (as received) finds nothing left, naming what to cancel when orders are working.
// `sell`: the orders that close the position are sells.
std::string nothing_left_to_close(std::string_view symbol, const CloseRoom& room, bool sell);

// "{n} are on working sell orders; cancel them first" (buy orders for a short position).
std::string on_working_orders(const CloseRoom& room, bool sell);

// The position a close of `upper_symbol` closes: the first whose symbol, or else whose position code, equals it.
const core::Position* position_to_close(const core::AppState& snapshot, std::string_view upper_symbol);

class ClosesInFlight {
 public:
  using Ticket = std::uint64_t;

  ClosesInFlight() = default;
  ClosesInFlight(const ClosesInFlight&) = delete;
  ClosesInFlight& operator=(const ClosesInFlight&) = delete;

  // Folds in what the snapshot now shows: the orders and how far the positions have moved. Called after every
  // change of the snapshot's positions, orders or account.
  void follow(const core::AppState& snapshot, ConnectionGeneration generation);

  // What the claims take of a position of `position` units (signed) in `symbol` (upper-cased).
  CloseRoom room(const core::AppState& snapshot, ConnectionGeneration generation, std::string_view symbol,
                 double position);

  // Books a close of `quantity` units against that position: it counts from now on, before the broker has it.
  Ticket book(const core::AppState& snapshot, ConnectionGeneration generation, std::string_view symbol, double position,
              double quantity);

  // A close that never reached the broker: nothing of it is in flight.
  void release(Ticket ticket);

  // The units of `symbol` that the claims still take.
  double in_flight(std::string_view symbol) const;

 private:
  struct Claim {
    Ticket ticket = 0;  // 0 for an order found working in the snapshot
    std::string symbol;
    bool sell = true;
    double quantity = 0;  // the most it takes off the position from when it began to count
    std::optional<std::string> order;
    // A booked close: the orders the snapshot held when it was booked, none of which is its own.
    std::vector<std::string> earlier_orders;
    double filled_before = 0;  // its order's fill when it began to count
    double filled = 0;         // its order's fill since then
    double working = 0;        // its order's unfilled part while the order works
    double seen = 0;           // how much of it the positions have shown
  };
  // A position with claims on it: as last measured, and how much it has fallen since its claims began.
  struct Ledger {
    std::string symbol;
    double position = 0;
    double fallen = 0;
  };

  void follow_locked(const core::AppState& snapshot, ConnectionGeneration generation);
  void measure_positions(const core::AppState& snapshot);
  void recognise_closes(const core::AppState& snapshot);
  void read_orders(const core::AppState& snapshot);
  void count_working_orders(const core::AppState& snapshot);
  void attribute_falls();
  void drop_finished();
  bool taken(const std::string& order) const;
  Ledger& ledger(std::string_view symbol, double position);
  void drop_unclaimed_ledgers();

  mutable std::mutex mutex_;
  ConnectionGeneration generation_ = 0;
  std::optional<std::string> account_;
  std::vector<Claim> claims_;  // in the order they began to count
  std::vector<Ledger> ledgers_;
  Ticket next_ticket_ = 1;
};

// A booked close, released when it goes unless kept: a close whose call failed, or whose task ended before the
// broker answered, leaves nothing in flight.
class CloseBooking {
 public:
  CloseBooking() = default;
  CloseBooking(ClosesInFlight& closes, ClosesInFlight::Ticket ticket) : closes_(&closes), ticket_(ticket) {}
  CloseBooking(CloseBooking&& other) noexcept : closes_(other.closes_), ticket_(other.ticket_) {
    other.closes_ = nullptr;
  }
  CloseBooking& operator=(CloseBooking&& other) noexcept {
    if (this != &other) {
      release();
      closes_ = other.closes_;
      ticket_ = other.ticket_;
      other.closes_ = nullptr;
    }
    return *this;
  }
  CloseBooking(const CloseBooking&) = delete;
  CloseBooking& operator=(const CloseBooking&) = delete;
  ~CloseBooking() { release(); }

  // The broker took the close, or may have: it stays in flight until the positions or its order show it.
  void keep() { closes_ = nullptr; }

 private:
  void release() {
    if (closes_ != nullptr) closes_->release(ticket_);
    closes_ = nullptr;
  }
  ClosesInFlight* closes_ = nullptr;
  ClosesInFlight::Ticket ticket_ = 0;
};

}  // namespace orvane::app
