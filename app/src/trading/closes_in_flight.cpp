#include "app/trading/closes_in_flight.hpp"

#include <algorithm>
#include <cmath>

namespace orvane::app {

namespace {

// The key the page and the snapshot's merge know an order by.
std::optional<std::string> key_of(const core::Order& order) {
  if (order.orderId) return order.orderId;
  return order.orderChainId;
}

// The order ended with some or all of it unfilled: what did not fill never will.
bool ended_unfilled(const core::Order& order) {
  if (!order.status) return false;
  const std::string& s = *order.status;
  return s == "CANCELLED" || s == "CANCELED" || s == "REJECTED" || s == "EXPIRED";
}

double position_now(const core::AppState& snapshot, std::string_view symbol) {
  const core::Position* position = position_to_close(snapshot, symbol);
  return position != nullptr ? position->quantity.value_or(0.0) : 0.0;
}

}  // namespace

std::string nothing_left_to_close(std::string_view symbol) {
  return "Nothing left to close for " + std::string(symbol) + ": earlier closes are still being filled";
}

const core::Position* position_to_close(const core::AppState& snapshot, std::string_view upper_symbol) {
  for (const auto& position : snapshot.positions) {
    if (position.symbol && *position.symbol == upper_symbol) return &position;
    if (position.positionKey && position.positionKey->positionCode &&
        *position.positionKey->positionCode == upper_symbol) {
      return &position;
    }
  }
  return nullptr;
}

void ClosesInFlight::follow(const core::AppState& snapshot, ConnectionGeneration generation) {
  std::lock_guard lock(mutex_);
  follow_locked(snapshot, generation);
}

double ClosesInFlight::left(const core::AppState& snapshot, ConnectionGeneration generation, std::string_view symbol,
                            double position) {
  std::lock_guard lock(mutex_);
  follow_locked(snapshot, generation);
  return std::max(0.0, std::fabs(position) - in_flight_locked(symbol));
}

ClosesInFlight::Ticket ClosesInFlight::book(const core::AppState& snapshot, ConnectionGeneration generation,
                                            std::string_view symbol, double position, double quantity) {
  std::lock_guard lock(mutex_);
  follow_locked(snapshot, generation);
  Close close;
  close.ticket = next_ticket_++;
  close.symbol = std::string(symbol);
  close.sell = position > 0;
  close.quantity = quantity;
  for (const auto& order : snapshot.orders) {
    if (auto key = key_of(order)) close.earlier_orders.push_back(std::move(*key));
  }
  closes_.push_back(std::move(close));
  const bool measured =
      std::any_of(measured_.begin(), measured_.end(), [&](const Measured& m) { return m.symbol == symbol; });
  if (!measured) measured_.push_back({std::string(symbol), position});
  return closes_.back().ticket;
}

void ClosesInFlight::release(Ticket ticket) {
  std::lock_guard lock(mutex_);
  std::erase_if(closes_, [&](const Close& c) { return c.ticket == ticket; });
  std::erase_if(measured_, [&](const Measured& m) {
    return std::none_of(closes_.begin(), closes_.end(), [&](const Close& c) { return c.symbol == m.symbol; });
  });
}

double ClosesInFlight::in_flight(std::string_view symbol) const {
  std::lock_guard lock(mutex_);
  return in_flight_locked(symbol);
}

double ClosesInFlight::in_flight_locked(std::string_view symbol) const {
  double total = 0;
  for (const auto& c : closes_) {
    if (c.symbol == symbol) total += c.quantity - c.seen;
  }
  return total;
}

void ClosesInFlight::follow_locked(const core::AppState& snapshot, ConnectionGeneration generation) {
  auto account = snapshot.current_account_id();
  if (generation != generation_ || account != account_) {
    generation_ = generation;
    account_ = std::move(account);
    closes_.clear();
    measured_.clear();
    return;
  }
  if (closes_.empty()) return;
  recognise_orders(snapshot);
  settle_ended_orders(snapshot);
  measure_positions(snapshot);
  std::erase_if(closes_, [](const Close& c) { return c.seen >= c.quantity; });
  std::erase_if(measured_, [&](const Measured& m) {
    return std::none_of(closes_.begin(), closes_.end(), [&](const Close& c) { return c.symbol == m.symbol; });
  });
}

// A close's order is the first new order of its symbol, side and size that no other close has taken: the
// broker's confirmation texts differ too much to name it, and its events may come before the confirmation.
void ClosesInFlight::recognise_orders(const core::AppState& snapshot) {
  const auto taken = [&](const std::string& key) {
    return std::any_of(closes_.begin(), closes_.end(), [&](const Close& c) { return c.order == key; });
  };
  for (auto& close : closes_) {
    if (close.order) continue;
    const char* side = close.sell ? "SELL" : "BUY";
    for (const auto& order : snapshot.orders) {
      auto key = key_of(order);
      if (!key || !order.instrument || *order.instrument != close.symbol) continue;
      if (!order.side || *order.side != side) continue;
      if (!order.quantity || std::fabs(*order.quantity) != close.quantity) continue;
      const auto& earlier = close.earlier_orders;
      if (std::find(earlier.begin(), earlier.end(), *key) != earlier.end() || taken(*key)) continue;
      close.order = std::move(key);
      break;
    }
  }
}

void ClosesInFlight::settle_ended_orders(const core::AppState& snapshot) {
  for (auto& close : closes_) {
    if (!close.order) continue;
    const auto order = std::find_if(snapshot.orders.begin(), snapshot.orders.end(),
                                    [&](const core::Order& o) { return key_of(o) == close.order; });
    if (order == snapshot.orders.end() || !ended_unfilled(*order)) continue;
    const double filled = std::fabs(order->filledQuantity.value_or(0.0));
    close.quantity = std::min(close.quantity, filled);
    close.seen = std::min(close.seen, close.quantity);
  }
}

// What the position has lost since it was last measured is what the closes of its symbol have done, the
// earliest first. A position that is gone or has turned round leaves nothing for its closes to do.
void ClosesInFlight::measure_positions(const core::AppState& snapshot) {
  for (auto& measured : measured_) {
    const double now = position_now(snapshot, measured.symbol);
    const bool gone = now == 0 || (now > 0) != (measured.position > 0);
    double lost = std::fabs(measured.position) - std::fabs(now);
    measured.position = now;
    for (auto& close : closes_) {
      if (close.symbol != measured.symbol) continue;
      const double open = close.quantity - close.seen;
      if (gone || lost >= open) {
        close.seen = close.quantity;
        lost -= open;
      } else if (lost > 0) {
        close.seen += lost;
        lost = 0;
      }
    }
  }
}

}  // namespace orvane::app
