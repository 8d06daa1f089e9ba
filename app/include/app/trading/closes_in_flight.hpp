#pragma once
// The closes this program has sent whose effect the positions do not show yet. A broker reports positions
// later than fills (IBKR polls them every 10 seconds), so a second close worked out from the position alone
// would sell what the first one already sold and turn the position round. Each close counts against its
// symbol's position until the positions show it, or until its order ends without filling (then the unfilled
// part is free again).
//
// A close belongs to one connection and one account: a new connection, or a snapshot on another account,
// forgets every close of the old one.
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

// What a close says when earlier closes already cover the whole position.
std::string nothing_left_to_close(std::string_view symbol);

// The position a close of `upper_symbol` closes: the first whose symbol, or else whose position code, equals it.
const core::Position* position_to_close(const core::AppState& snapshot, std::string_view upper_symbol);

class ClosesInFlight {
 public:
  using Ticket = std::uint64_t;

  ClosesInFlight() = default;
  ClosesInFlight(const ClosesInFlight&) = delete;
  ClosesInFlight& operator=(const ClosesInFlight&) = delete;

  // Folds in what the snapshot now shows: the closes' orders and how far the positions have moved. Called
  // after every change of the snapshot's positions, orders or account.
  void follow(const core::AppState& snapshot, ConnectionGeneration generation);

  // How much of a position of `position` units (signed) in `symbol` (upper-cased) the closes in flight leave.
  double left(const core::AppState& snapshot, ConnectionGeneration generation, std::string_view symbol,
              double position);

  // Books a close of `quantity` units against that position: it counts from now on, before the broker has it.
  Ticket book(const core::AppState& snapshot, ConnectionGeneration generation, std::string_view symbol, double position,
              double quantity);

  // A close that never reached the broker: nothing of it is in flight.
  void release(Ticket ticket);

  // The units of `symbol` still in flight.
  double in_flight(std::string_view symbol) const;

 private:
  struct Close {
    Ticket ticket = 0;
    std::string symbol;
    bool sell = true;
    double quantity = 0;
    double seen = 0;  // how much of it the positions have shown
    // The orders the snapshot held when it was booked: none of them is its own.
    std::vector<std::string> earlier_orders;
    std::optional<std::string> order;
  };
  // The position a symbol's closes were last measured against.
  struct Measured {
    std::string symbol;
    double position = 0;
  };

  void follow_locked(const core::AppState& snapshot, ConnectionGeneration generation);
  void recognise_orders(const core::AppState& snapshot);
  void settle_ended_orders(const core::AppState& snapshot);
  void measure_positions(const core::AppState& snapshot);
  double in_flight_locked(std::string_view symbol) const;

  mutable std::mutex mutex_;
  ConnectionGeneration generation_ = 0;
  std::optional<std::string> account_;
  std::vector<Close> closes_;  // in booking order
  std::vector<Measured> measured_;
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

  // The broker took the close: it stays in flight until the positions show it.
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
