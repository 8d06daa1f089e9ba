#include "app/trading/closes_in_flight.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_set>

#include "app/trading/order_entry.hpp"

namespace orvane::app {

namespace {

// The key the page and the snapshot's merge know an order by.
std::optional<std::string> key_of(const core::Order& order) {
  if (order.orderId) return order.orderId;
  return order.orderChainId;
}

enum class OrderState { Working, Ended, Unknown };

// The final statuses are those the page offers no Cancel for: every other status is an order that may still
// fill (IBKR's PENDING and PENDINGCANCEL, DXtrade's WORKING and its partial fills among them).
OrderState state_of(const core::Order& order) {
  if (order.finalStatus == true) return OrderState::Ended;
  if (!order.status) return OrderState::Unknown;
  const std::string& s = *order.status;
  const bool final =
      s == "FILLED" || s == "COMPLETED" || s == "CANCELLED" || s == "CANCELED" || s == "REJECTED" || s == "EXPIRED";
  return final ? OrderState::Ended : OrderState::Working;
}

bool filled_whole(const core::Order& order) {
  return order.status && (*order.status == "FILLED" || *order.status == "COMPLETED");
}

// An order TWS lists as filled before its status has come carries no fill of its own: it filled all of it.
double filled_of(const core::Order& order) {
  if (order.filledQuantity) return std::fabs(*order.filledQuantity);
  return filled_whole(order) ? std::fabs(order.quantity.value_or(0.0)) : 0.0;
}

double unfilled_of(const core::Order& order) {
  if (order.remainingQuantity) return std::fabs(*order.remainingQuantity);
  return std::max(0.0, std::fabs(order.quantity.value_or(0.0)) - filled_of(order));
}

double position_now(const core::AppState& snapshot, std::string_view symbol) {
  const core::Position* position = position_to_close(snapshot, symbol);
  return position != nullptr ? position->quantity.value_or(0.0) : 0.0;
}

const char* closing_side(bool sell) {
  return sell ? "SELL" : "BUY";
}

}  // namespace

std::string on_working_orders(const CloseRoom& room, bool sell) {
  return format_quantity(room.on_orders) + " are on working " + (sell ? "sell" : "buy") + " orders; cancel them first";
}

// Whichever takes the position names itself; when both do, the orders come first, as the one thing the trader
// can act on.
std::string nothing_left_to_close(std::string_view symbol, const CloseRoom& room, bool sell) {
  std::string text = "Nothing left to close for " + std::string(symbol) + ": ";
  if (room.on_orders <= 0) return text + "earlier closes are still being filled";
  if (room.in_flight <= 0) return text + on_working_orders(room, sell);
  return text + format_quantity(room.on_orders) + " are on working " + (sell ? "sell" : "buy") +
         " orders (cancel them first) and earlier closes are still being filled";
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

CloseRoom ClosesInFlight::room(const core::AppState& snapshot, ConnectionGeneration generation, std::string_view symbol,
                               double position) {
  std::lock_guard lock(mutex_);
  follow_locked(snapshot, generation);
  CloseRoom room;
  for (const auto& claim : claims_) {
    if (claim.symbol != symbol) continue;
    const double open = std::max(0.0, claim.quantity - claim.seen);
    const double on_order = std::min(open, claim.working);
    room.on_orders += on_order;
    room.in_flight += open - on_order;
  }
  room.left = std::max(0.0, std::fabs(position) - room.on_orders - room.in_flight);
  return room;
}

ClosesInFlight::Ticket ClosesInFlight::book(const core::AppState& snapshot, ConnectionGeneration generation,
                                            std::string_view symbol, double position, double quantity) {
  std::lock_guard lock(mutex_);
  follow_locked(snapshot, generation);
  Claim close;
  close.ticket = next_ticket_++;
  close.symbol = std::string(symbol);
  close.sell = position > 0;
  close.quantity = quantity;
  for (const auto& order : snapshot.orders) {
    if (auto key = key_of(order)) close.earlier_orders.push_back(std::move(*key));
  }
  claims_.push_back(std::move(close));
  (void)ledger(symbol, position);
  return claims_.back().ticket;
}

void ClosesInFlight::release(Ticket ticket) {
  std::lock_guard lock(mutex_);
  const auto claim = std::find_if(claims_.begin(), claims_.end(), [&](const Claim& c) { return c.ticket == ticket; });
  if (claim == claims_.end()) return;
  for (auto& l : ledgers_) {
    if (l.symbol == claim->symbol) l.fallen = std::max(0.0, l.fallen - claim->seen);
  }
  claims_.erase(claim);
  drop_unclaimed_ledgers();
}

double ClosesInFlight::in_flight(std::string_view symbol) const {
  std::lock_guard lock(mutex_);
  double total = 0;
  for (const auto& c : claims_) {
    if (c.symbol == symbol) total += std::max(0.0, c.quantity - c.seen);
  }
  return total;
}

void ClosesInFlight::follow_locked(const core::AppState& snapshot, ConnectionGeneration generation) {
  auto account = snapshot.current_account_id();
  if (generation != generation_ || account != account_) {
    generation_ = generation;
    account_ = std::move(account);
    claims_.clear();
    ledgers_.clear();
  }
  measure_positions(snapshot);
  recognise_closes(snapshot);
  read_orders(snapshot);
  count_working_orders(snapshot);
  attribute_falls();
  drop_finished();
}

// A position that is gone or has turned round leaves nothing for its claims to take: they end, and an order the
// other way that still works begins to count afresh against the new position.
void ClosesInFlight::measure_positions(const core::AppState& snapshot) {
  for (auto& l : ledgers_) {
    const double now = position_now(snapshot, l.symbol);
    if (now == 0 || (now > 0) != (l.position > 0)) {
      std::erase_if(claims_, [&](const Claim& c) { return c.symbol == l.symbol; });
    } else {
      // A position that grows has been bought (or sold short) more; only a fall is what the claims took.
      l.fallen += std::max(0.0, std::fabs(l.position) - std::fabs(now));
    }
    l.position = now;
  }
  drop_unclaimed_ledgers();
}

// A close's order is the first new order of its symbol, side and size that no claim has taken: the broker's
// confirmation texts differ too much to name it, and its events may come before the confirmation.
void ClosesInFlight::recognise_closes(const core::AppState& snapshot) {
  for (auto& close : claims_) {
    if (close.ticket == 0 || close.order) continue;
    for (const auto& order : snapshot.orders) {
      auto key = key_of(order);
      if (!key || !order.instrument || *order.instrument != close.symbol) continue;
      if (!order.side || *order.side != closing_side(close.sell)) continue;
      if (!order.quantity || std::fabs(*order.quantity) != close.quantity) continue;
      const auto& earlier = close.earlier_orders;
      if (std::find(earlier.begin(), earlier.end(), *key) != earlier.end() || taken(*key)) continue;
      close.order = std::move(key);
      break;
    }
  }
}

// What a claim's order shows now: while it works, its unfilled part and its fills count; once it ends, only its
// fills. An order gone from the list, or without a status, keeps what it showed last.
void ClosesInFlight::read_orders(const core::AppState& snapshot) {
  for (auto& claim : claims_) {
    if (!claim.order) continue;
    const auto order = std::find_if(snapshot.orders.begin(), snapshot.orders.end(),
                                    [&](const core::Order& o) { return key_of(o) == claim.order; });
    if (order == snapshot.orders.end()) continue;
    const OrderState state = state_of(*order);
    if (state == OrderState::Unknown) continue;
    claim.filled = std::max(0.0, filled_of(*order) - claim.filled_before);
    claim.working = state == OrderState::Working ? unfilled_of(*order) : 0.0;
    claim.quantity = claim.working + claim.filled;
  }
}

// Every order the other way that works counts, whoever placed it: a take-profit or a stop that fills after a
// close turns the position round as surely as a second close. What it filled before it began to count is in
// the position already.
void ClosesInFlight::count_working_orders(const core::AppState& snapshot) {
  // Runs on every order and position event, beside a thousand open orders: each lookup of a claimed order must
  // not walk the claims again.
  std::unordered_set<std::string> claimed;
  for (const auto& claim : claims_) {
    if (claim.order) claimed.insert(*claim.order);
  }
  for (const auto& order : snapshot.orders) {
    if (state_of(order) != OrderState::Working || !order.instrument || !order.side) continue;
    auto key = key_of(order);
    if (!key || claimed.contains(*key)) continue;
    const double position = position_now(snapshot, *order.instrument);
    if (position == 0 || *order.side != closing_side(position > 0)) continue;
    const double unfilled = unfilled_of(order);
    if (unfilled <= 0) continue;
    Claim claim;
    claim.symbol = *order.instrument;
    claim.sell = position > 0;
    claim.quantity = unfilled;
    claimed.insert(*key);
    claim.order = std::move(key);
    claim.filled_before = filled_of(order);
    claim.working = unfilled;
    claims_.push_back(std::move(claim));
    (void)ledger(*order.instrument, position);
  }
}

// How far a position has fallen is shared among its claims afresh each time: first to each claim as far as its
// order's fills explain, then, earliest first, to what may have filled unreported. An order's fill that arrives
// after the position showed it moves the share to that order, so a claim that never filled is not left holding
// another's fall. A fall beyond all the claims is none of theirs.
void ClosesInFlight::attribute_falls() {
  for (auto& l : ledgers_) {
    double rest = l.fallen;
    for (auto& c : claims_) {
      if (c.symbol != l.symbol) continue;
      c.seen = std::min({rest, c.filled, c.quantity});
      rest -= c.seen;
    }
    for (auto& c : claims_) {
      if (c.symbol != l.symbol) continue;
      const double more = std::min(rest, std::max(0.0, c.quantity - c.seen));
      c.seen += more;
      rest -= more;
    }
    l.fallen -= rest;
  }
}

// A claim ends once its order no longer works and the positions show all it took; its share of the fall goes
// with it.
void ClosesInFlight::drop_finished() {
  for (auto& l : ledgers_) {
    for (const auto& c : claims_) {
      if (c.symbol == l.symbol && c.working <= 0 && c.seen >= c.quantity) l.fallen -= c.seen;
    }
    l.fallen = std::max(0.0, l.fallen);
  }
  std::erase_if(claims_, [](const Claim& c) { return c.working <= 0 && c.seen >= c.quantity; });
  drop_unclaimed_ledgers();
}

bool ClosesInFlight::taken(const std::string& order) const {
  return std::any_of(claims_.begin(), claims_.end(), [&](const Claim& c) { return c.order == order; });
}

ClosesInFlight::Ledger& ClosesInFlight::ledger(std::string_view symbol, double position) {
  for (auto& l : ledgers_) {
    if (l.symbol == symbol) return l;
  }
  ledgers_.push_back({std::string(symbol), position, 0.0});
  return ledgers_.back();
}

void ClosesInFlight::drop_unclaimed_ledgers() {
  std::erase_if(ledgers_, [&](const Ledger& l) {
    return std::none_of(claims_.begin(), claims_.end(), [&](const Claim& c) { return c.symbol == l.symbol; });
  });
}

}  // namespace orvane::app
