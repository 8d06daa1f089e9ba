#include "ibkr/shown_orders.hpp"

#include <algorithm>
#include <iterator>
#include <unordered_set>

namespace orvane::ibkr {

namespace {

// The statuses after which TWS sends nothing more of an order.
bool ended(const core::Order& o) {
  if (o.finalStatus == true) return true;
  // A view of the status itself: value_or would hand back a temporary string.
  const std::string_view s = o.status ? std::string_view(*o.status) : std::string_view();
  return s == "FILLED" || s == "CANCELLED" || s == "REJECTED";
}

// What a report says of an order's progress; the rest of it does not change while the order lives.
bool same_word(const core::Order& a, const core::Order& b) {
  return a.status == b.status && a.finalStatus == b.finalStatus && a.filledQuantity == b.filledQuantity &&
         a.remainingQuantity == b.remainingQuantity && a.quantity == b.quantity && a.limitPrice == b.limitPrice;
}

core::Order not_listed(core::Order o) {
  o.status = std::string(kNotListedStatus);
  o.finalStatus = true;
  return o;
}

}  // namespace

ShownOrders::Mark ShownOrders::mark() const {
  std::lock_guard lk(m_);
  return now_;
}

void ShownOrders::record_locked(const core::Order& order, Mark when) {
  if (!order.orderId) return;
  orders_.insert_or_assign(*order.orderId, Entry{order, when});
}

void ShownOrders::shown(const core::Order& order) {
  std::lock_guard lk(m_);
  // A report that says again what is already known of the order is no newer word: the order stream also hears
  // the listings it did not ask for, and may fold one in after a later listing was asked. Such an echo must not
  // keep that listing from ending the order.
  if (order.orderId) {
    const auto was = orders_.find(*order.orderId);
    if (was != orders_.end() && same_word(was->second.order, order)) {
      was->second.order = order;
      return;
    }
  }
  record_locked(order, ++now_);
}

void ShownOrders::shown_before(const std::vector<core::Order>& orders) {
  std::lock_guard lk(m_);
  for (const auto& o : orders) {
    if (o.orderId && !ended(o)) orders_.try_emplace(*o.orderId, Entry{o, 0});
  }
}

std::vector<core::Order> ShownOrders::listing(std::vector<core::Order> listed, std::string_view account, Mark since) {
  std::lock_guard lk(m_);
  std::unordered_set<std::string> named;
  for (auto& o : listed) {
    if (!o.orderId) continue;
    named.insert(*o.orderId);
    // TWS lists a refused order without its reason, which came in an error message.
    const auto was = orders_.find(*o.orderId);
    if (was != orders_.end() && o.status == "REJECTED" && !o.rejectReason)
      o.rejectReason = was->second.order.rejectReason;
  }
  std::vector<core::Order> unnamed;
  for (const auto& [key, entry] : orders_) {
    const core::Order& o = entry.order;
    if (named.contains(key) || (o.account && !o.account->empty() && *o.account != account)) continue;
    if (entry.when > since) {
      unnamed.push_back(o);
    } else if (!ended(o)) {
      unnamed.push_back(not_listed(o));
    }
  }
  // In a fixed order after the listed ones, whatever the map's.
  std::sort(unnamed.begin(), unnamed.end(), [](const auto& a, const auto& b) { return a.orderId < b.orderId; });
  std::vector<core::Order> out = std::move(listed);
  out.insert(out.end(), std::make_move_iterator(unnamed.begin()), std::make_move_iterator(unnamed.end()));
  const Mark when = ++now_;
  for (const auto& o : out) record_locked(o, when);
  return out;
}

}  // namespace orvane::ibkr
