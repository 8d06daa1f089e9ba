/*
 * Keeps the latest positions and orders of each account, in two maps behind one mutex. seed fills
 * them from a snapshot, record replaces one account's list whenever an event brings a new one, and
 * the two readers hand out copies that later events do not touch.
 */
#include "dxtrade/pushed_lists.hpp"

#include <variant>

namespace orvane::dxtrade {

namespace {

// Runs under the caller's lock. Using find means that asking for an unknown account gives an empty
// list without adding an entry to the map.
template <class T>
std::vector<T> list_of(const std::unordered_map<std::string, std::vector<T>>& lists,
                       const std::optional<std::string>& account_id) {
  if (!account_id) return {};
  auto found = lists.find(*account_id);
  return found == lists.end() ? std::vector<T>{} : found->second;
}

}  // namespace

void PushedLists::seed(const core::AppState& snapshot) {
  std::lock_guard lock(mutex_);
  for (const auto& [account, positions] : snapshot.buffered_positions) positions_[account] = positions;
  for (const auto& [account, orders] : snapshot.buffered_orders) orders_[account] = orders;
  // Written after the buffered lists, so that the snapshot's own lists win for the current
  // account.
  if (auto current = snapshot.current_account_id()) {
    positions_[*current] = snapshot.positions;
    orders_[*current] = snapshot.orders;
  }
}

void PushedLists::record(const core::BrokerEvent& event) {
  if (const auto* positions = std::get_if<core::BrokerEvent::Positions>(&event.kind)) {
    std::lock_guard lock(mutex_);
    positions_[positions->account_id] = positions->positions;
  } else if (const auto* orders = std::get_if<core::BrokerEvent::Orders>(&event.kind)) {
    std::lock_guard lock(mutex_);
    orders_[orders->account_id] = orders->orders;
  }
}

std::vector<core::Position> PushedLists::positions_of(const std::optional<std::string>& account_id) const {
  std::lock_guard lock(mutex_);
  return list_of(positions_, account_id);
}

std::vector<core::Order> PushedLists::orders_of(const std::optional<std::string>& account_id) const {
  std::lock_guard lock(mutex_);
  return list_of(orders_, account_id);
}

}  // namespace orvane::dxtrade
