/*
 * Matches orders in memory against the current quote: a marketable order fills whole, whatever
 * size is quoted, and moves the position of its account and symbol. The calls that place, modify,
 * cancel and match work under one mutex, gather copies of what changed, and pass these to the
 * listener once the mutex is free. A market move fills nothing by itself; a resting order is
 * looked at again only by a modify or a match. Finished orders and flat positions stay in their
 * lists, so later reads still show them.
 */
#include "stand/order_desk.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>

namespace orvane::testkit::stand {

namespace {

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string status_text(DeskOrder::Status s) {
  switch (s) {
    case DeskOrder::Status::Working:
      return "Working";
    case DeskOrder::Status::Filled:
      return "Filled";
    case DeskOrder::Status::Cancelled:
      return "Cancelled";
    case DeskOrder::Status::Rejected:
      return "Rejected";
  }
  // Reached only by a value outside the enumerators.
  return "Working";
}

// Replaces the earlier listener, though a notification already under way may still finish with the
// old one.
void OrderDesk::listen(Listener l) {
  std::lock_guard lk(m_);
  listener_ = std::move(l);
}

bool OrderDesk::marketable(const DeskOrder& o, double& price) const {
  const QuoteChange q = market_.quote(o.symbol);
  const double far = o.buy ? q.ask : q.bid;
  // With no price on the far side even a market order rests, and a later match tries it again.
  if (far <= 0) return false;
  // With an ask of 10.02, a buy limited to 10.00 rests, while one limited to 10.05 passes and
  // fills at 10.02, not at its limit.
  if (!o.market && (o.buy ? o.limit < far : o.limit > far)) return false;
  price = far;
  return true;
}

void OrderDesk::fill(DeskOrder& o, double price, Changes& changes) {
  const double qty = o.quantity - o.filled;
  o.average_price = (o.average_price * o.filled + price * qty) / o.quantity;
  o.filled = o.quantity;
  o.last_fill_price = price;
  o.status = DeskOrder::Status::Filled;
  o.changed_ms = now_ms();
  // The copy is taken after the order's fields are final, so the listener sees it as Filled.
  changes.fills.push_back({o, DeskFill{o.id, qty, price}});

  DeskPosition* p = nullptr;
  for (DeskPosition& candidate : positions_) {
    if (candidate.account == o.account && candidate.symbol == o.symbol) p = &candidate;
  }
  // The pointer holds only while the list does not grow, which the mutex ensures for the rest of
  // this call.
  if (p == nullptr) p = &positions_.emplace_back(DeskPosition{o.account, o.symbol, 0, 0, 0});
  const double signed_qty = o.buy ? qty : -qty;
  // A flat position counts as opening, whichever side the fill is on; its old cost has weight zero
  // and drops out.
  if (p->quantity == 0 || (p->quantity > 0) == (signed_qty > 0)) {
    const double total = p->quantity + signed_qty;
    // Long 100 at 10 plus 50 bought at 13 gives (1000 + 650) / 150 = 11. The absolute values keep
    // a short's cost positive.
    p->average_cost = (p->average_cost * std::abs(p->quantity) + price * qty) / std::abs(total);
    p->quantity = total;
  } else {
    // Against the position: the closed part realises P&L; a cross opens the rest at this price.
    const double closed = std::min(std::abs(signed_qty), std::abs(p->quantity));
    // Long 100 at 10, selling 150 at 12 closes 100 and realises 200; the 50 left over become a
    // short with cost 12. The sign turns the result round for shorts, which gain when the price
    // falls.
    p->realized += closed * (price - p->average_cost) * (p->quantity > 0 ? 1 : -1);
    p->quantity += signed_qty;
    // Fractional quantities can leave a tiny remainder, as 0.3 - 0.1 - 0.2 does in doubles; it
    // would otherwise count as an open position.
    if (std::abs(p->quantity) < 1e-9) {
      p->quantity = 0;
    } else if ((p->quantity > 0) == (signed_qty > 0)) {
      p->average_cost = price;
    }
  }
  changes.positions.push_back(*p);
}

// Must be called without the mutex, which it takes briefly to copy the listener. The callbacks
// then run unlocked, so they may call back into the desk without deadlock.
void OrderDesk::tell(const Changes& changes) {
  Listener l;
  {
    std::lock_guard lk(m_);
    l = listener_;
  }
  for (const DeskOrder& o : changes.orders) {
    if (l.order_changed) l.order_changed(o);
  }
  for (const auto& [o, f] : changes.fills) {
    if (l.filled) l.filled(o, f);
    if (l.order_changed) l.order_changed(o);
  }
  for (const DeskPosition& p : changes.positions) {
    if (l.position_changed) l.position_changed(p);
  }
}

DeskOrder OrderDesk::place(DeskOrder order) {
  Changes changes;
  DeskOrder answer;
  {
    std::lock_guard lk(m_);
    if (order.id.empty()) order.id = std::to_string(next_id_++);
    // Whatever state the caller filled in is overwritten; an id it supplied is kept.
    order.status = DeskOrder::Status::Working;
    order.filled = 0;
    order.average_price = 0;
    order.created_ms = order.changed_ms = now_ms();
    if (!market_.known(order.symbol)) {
      order.status = DeskOrder::Status::Rejected;
      order.reject_reason = "No market for " + order.symbol;
    } else if (!(order.quantity > 0)) {
      order.status = DeskOrder::Status::Rejected;
      order.reject_reason = "Quantity must be positive";
    } else if (!order.market && !(order.limit > 0)) {
      order.status = DeskOrder::Status::Rejected;
      order.reject_reason = "Limit price must be positive";
    }
    // Rejected orders are stored and announced too. The reference is taken after the insertion,
    // since growth would invalidate an earlier one.
    orders_.push_back(order);
    DeskOrder& o = orders_.back();
    // Copied before any fill, so an order that fills at once is announced first as Working, then
    // as Filled.
    changes.orders.push_back(o);
    double price = 0;
    if (o.status == DeskOrder::Status::Working && marketable(o, price)) fill(o, price, changes);
    answer = o;
  }
  tell(changes);
  return answer;
}

std::optional<DeskOrder> OrderDesk::modify(const std::string& id, double quantity, std::optional<double> limit) {
  Changes changes;
  std::optional<DeskOrder> answer;
  {
    std::lock_guard lk(m_);
    for (DeskOrder& o : orders_) {
      if (o.id != id || o.status != DeskOrder::Status::Working) continue;
      // A quantity of zero or less keeps the old one, as an absent limit does.
      if (quantity > 0) o.quantity = quantity;
      if (limit) o.limit = *limit;
      o.changed_ms = now_ms();
      changes.orders.push_back(o);
      double price = 0;
      // The new price may already be marketable, so the answer can come back Filled.
      if (marketable(o, price)) fill(o, price, changes);
      answer = o;
    }
  }
  tell(changes);
  return answer;
}

std::optional<DeskOrder> OrderDesk::cancel(const std::string& id) {
  Changes changes;
  std::optional<DeskOrder> answer;
  {
    std::lock_guard lk(m_);
    for (DeskOrder& o : orders_) {
      if (o.id != id || o.status != DeskOrder::Status::Working) continue;
      o.status = DeskOrder::Status::Cancelled;
      o.changed_ms = now_ms();
      changes.orders.push_back(o);
      answer = o;
    }
  }
  tell(changes);
  return answer;
}

void OrderDesk::match() {
  Changes changes;
  {
    std::lock_guard lk(m_);
    for (DeskOrder& o : orders_) {
      double price = 0;
      if (o.status == DeskOrder::Status::Working && marketable(o, price)) fill(o, price, changes);
    }
  }
  if (!changes.fills.empty()) tell(changes);
}

// Tells the listener nothing, so the owner has to announce these orders itself.
void OrderDesk::preload(std::size_t n, const std::string& account) {
  const auto symbols = market_.symbols();
  std::lock_guard lk(m_);
  // The sells are take-profits: each symbol is held long, twice what its sells take, so that what a close
  // counts of the working orders on the closing side is measured beside the buys that open.
  std::map<std::string, double> sold;
  for (std::size_t i = 0; i < n; ++i) {
    DeskOrder o;
    o.id = std::to_string(next_id_++);
    o.account = account;
    o.created_ms = o.changed_ms = now_ms();
    o.symbol = symbols[i % symbols.size()];
    o.buy = i % 2 == 0;
    o.quantity = 100;
    // Half the price away: the walk never reaches it in a test's time.
    const double last = market_.last_price(o.symbol);
    // At a last price of 100, before rounding to the grid, the order at i = 2 buys at 49.96 and
    // the one at i = 3 sells at 150.06.
    o.limit = on_grid(o.buy ? last * 0.5 - 0.02 * static_cast<double>(i % 50)
                            : last * 1.5 + 0.02 * static_cast<double>(i % 50));
    if (!o.buy) sold[o.symbol] += o.quantity;
    orders_.push_back(o);
  }
  for (const auto& [symbol, quantity] : sold) {
    const auto held = std::find_if(positions_.begin(), positions_.end(),
                                   [&](const DeskPosition& p) { return p.account == account && p.symbol == symbol; });
    // A position already held, even a flat one, is left as it is.
    if (held != positions_.end()) continue;
    positions_.push_back({account, symbol, 2 * quantity, market_.last_price(symbol), 0});
  }
}

std::vector<DeskOrder> OrderDesk::orders() const {
  std::lock_guard lk(m_);
  return orders_;
}

namespace {

// An unset account matches every holder.
bool of(const std::optional<std::string>& account, const std::string& held) {
  return !account || *account == held;
}

}  // namespace

std::vector<DeskOrder> OrderDesk::orders_of(const std::string& account) const {
  std::lock_guard lk(m_);
  std::vector<DeskOrder> out;
  for (const DeskOrder& o : orders_) {
    if (o.account == account) out.push_back(o);
  }
  return out;
}

std::vector<DeskOrder> OrderDesk::working_orders(const std::optional<std::string>& account) const {
  std::lock_guard lk(m_);
  std::vector<DeskOrder> out;
  for (const DeskOrder& o : orders_) {
    if (o.status == DeskOrder::Status::Working && of(account, o.account)) out.push_back(o);
  }
  return out;
}

std::vector<DeskPosition> OrderDesk::positions(const std::optional<std::string>& account) const {
  std::lock_guard lk(m_);
  std::vector<DeskPosition> out;
  for (const DeskPosition& p : positions_) {
    if (of(account, p.account)) out.push_back(p);
  }
  return out;
}

std::optional<DeskOrder> OrderDesk::order(const std::string& id) const {
  std::lock_guard lk(m_);
  for (const DeskOrder& o : orders_) {
    if (o.id == id) return o;
  }
  return std::nullopt;
}

double OrderDesk::unrealized(const std::optional<std::string>& account) const {
  std::lock_guard lk(m_);
  double sum = 0;
  for (const DeskPosition& p : positions_) {
    // The signed quantity covers shorts: -50 at cost 12 with a last price of 11 gives +50.
    if (of(account, p.account)) sum += p.quantity * (market_.last_price(p.symbol) - p.average_cost);
  }
  return sum;
}

double OrderDesk::realized(const std::optional<std::string>& account) const {
  std::lock_guard lk(m_);
  double sum = 0;
  for (const DeskPosition& p : positions_) {
    if (of(account, p.account)) sum += p.realized;
  }
  return sum;
}

}  // namespace orvane::testkit::stand
