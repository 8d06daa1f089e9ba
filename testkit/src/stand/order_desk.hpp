#pragma once
// The orders and positions one fake broker of the stand holds: a market order fills at once at the far best
// price, a limit order rests until it is cancelled or the market makes it marketable, and each fill moves
// the account's position (average cost, realised P&L). Whoever owns the desk is told of every change, to
// send it on in its own protocol.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "stand/scripted_market.hpp"

namespace orvane::testkit::stand {

struct DeskOrder {
  std::string id;  // the broker's order id as text
  std::string account;
  std::string symbol;
  bool buy = true;
  double quantity = 0;
  bool market = false;  // else a limit order
  double limit = 0;
  std::string tif = "DAY";
  enum class Status { Working, Filled, Cancelled, Rejected };
  Status status = Status::Working;
  double filled = 0;
  double average_price = 0;
  double last_fill_price = 0;
  std::string reject_reason;
  // Milliseconds since 1970 UTC: when the desk took the order, and when it last changed.
  std::int64_t created_ms = 0;
  std::int64_t changed_ms = 0;
};

struct DeskPosition {
  std::string account;
  std::string symbol;
  double quantity = 0;  // negative for a short
  double average_cost = 0;
  double realized = 0;
};

struct DeskFill {
  std::string order_id;
  double quantity = 0;
  double price = 0;
};

std::string status_text(DeskOrder::Status s);

class OrderDesk {
 public:
  struct Listener {
    std::function<void(const DeskOrder&)> order_changed;
    std::function<void(const DeskOrder&, const DeskFill&)> filled;
    std::function<void(const DeskPosition&)> position_changed;
  };

  explicit OrderDesk(const ScriptedMarket& market) : market_(market) {}

  void listen(Listener l);

  // Takes the order (a fresh id when `order.id` is empty) and answers it as it stands afterwards: filled
  // at once when it is marketable, rejected for an unknown symbol or a quantity that is not positive.
  DeskOrder place(DeskOrder order);
  // Replaces a working order's price and quantity; nullopt when there is none of that id.
  std::optional<DeskOrder> modify(const std::string& id, double quantity, std::optional<double> limit);
  // nullopt when no working order has that id.
  std::optional<DeskOrder> cancel(const std::string& id);
  // Fills the resting orders the market has reached. Called after every market step.
  void match();
  // `n` resting limit orders far from the market, for runs that need many open orders: half of them buys, half
  // sells on positions held long.
  void preload(std::size_t n, const std::string& account);

  std::vector<DeskOrder> orders() const;
  std::vector<DeskOrder> orders_of(const std::string& account) const;
  // With `account`, those of that account alone; without, those of every account.
  std::vector<DeskOrder> working_orders(const std::optional<std::string>& account = std::nullopt) const;
  std::vector<DeskPosition> positions(const std::optional<std::string>& account = std::nullopt) const;
  std::optional<DeskOrder> order(const std::string& id) const;
  // Unrealised P&L of the positions at the market's last prices.
  double unrealized(const std::optional<std::string>& account = std::nullopt) const;
  double realized(const std::optional<std::string>& account = std::nullopt) const;

 private:
  // With the lock held; the listener is told after it is released.
  struct Changes {
    std::vector<DeskOrder> orders;
    std::vector<std::pair<DeskOrder, DeskFill>> fills;
    std::vector<DeskPosition> positions;
  };
  bool marketable(const DeskOrder& o, double& price) const;
  void fill(DeskOrder& o, double price, Changes& changes);
  void tell(const Changes& changes);

  const ScriptedMarket& market_;
  mutable std::mutex m_;
  Listener listener_;
  std::vector<DeskOrder> orders_;
  std::vector<DeskPosition> positions_;
  std::uint64_t next_id_ = 1001;
};

}  // namespace orvane::testkit::stand
