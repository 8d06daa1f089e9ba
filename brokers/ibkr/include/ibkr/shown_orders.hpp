#pragma once
// What one IBKR connection has shown of each order of the account, by order key, and when: the stream's
// reports, the listings of open orders, and what an earlier connection showed working.
//
// TWS's listing of open orders is the account's working orders. It tells an order's end only to the client
// that placed it, so another client's order, or one an earlier connection of this program placed, that is
// cancelled or fills in TWS ends here only by no longer being listed: a listing ends the orders shown working
// that it no longer names, as "NOT LISTED" and final. What such an order filled is in the positions.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/state/records.hpp"

namespace orvane::ibkr {

// The status of an order shown working that TWS no longer lists.
inline constexpr std::string_view kNotListedStatus = "NOT LISTED";

class ShownOrders {
 public:
  // A point in what has been shown: whatever is shown later is newer than a listing requested now.
  using Mark = std::uint64_t;
  Mark mark() const;

  void shown(const core::Order& order);
  // Runs `send` only while nothing has been shown since `since`, under the lock that showing takes, and answers
  // whether it ran. Positions read from `since` on and sent this way are newer than every order sent before
  // them: an order shown later is sent after them.
  template <class Send>
  bool if_nothing_shown_since(Mark since, Send&& send) {
    std::lock_guard lk(m_);
    if (now_ != since) return false;
    send();
    return true;
  }
  // The orders an earlier connection showed working: older than anything this connection shows, and never in
  // place of what it has shown of the same order.
  void shown_before(const std::vector<core::Order>& orders);

  // The orders of `account` as a listing requested at `since` gives them: those it lists; those shown after
  // `since`, as last shown, since the listing may not know them yet; and those shown working before it that
  // it no longer names, ended. Each is then shown as given.
  std::vector<core::Order> listing(std::vector<core::Order> listed, std::string_view account, Mark since);

 private:
  struct Entry {
    core::Order order;
    Mark when = 0;
  };
  void record_locked(const core::Order& order, Mark when);

  mutable std::mutex m_;
  Mark now_ = 0;
  std::unordered_map<std::string, Entry> orders_;  // by orderId, the order's key
};

}  // namespace orvane::ibkr
