#pragma once
// What the order-update thread knows of each order of the account: the latest status and open-order record
// TWS sent for it, the reason of a refusal, and which of the orders this connection placed TWS has answered at
// all. Each update gives the order as it now stands. An order is known by who placed it as well as by its id:
// TWS numbers orders per API client, and sends every client's.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/state/records.hpp"
#include "ibkr/ibkr_broker.hpp"
#include "net/tws/messages.hpp"

namespace orvane::ibkr {

class OrderUpdateBook {
 public:
  // `broker` tells which orders this connection placed; it outlives the book.
  explicit OrderUpdateBook(const IbkrBroker& broker) : broker_(broker) {}

  // The changed order, or nullopt when the update changes no order that can be shown: a status before its
  // order's record, an execution, a commission report, a notice that refuses nothing.
  std::optional<core::Order> apply(const net::tws::Message& update);

  // The orders this connection placed that TWS has said nothing about so far: no open order, no status and no
  // error message for their id. Once the connection is over, TWS may or may not hold them.
  std::vector<net::tws::OpenOrder> unconfirmed() const;

 private:
  std::optional<core::Order> on_status(const net::tws::OrderStatus& status);
  std::optional<core::Order> on_open_order(const net::tws::OpenOrder& open);
  std::optional<core::Order> on_notice(const net::tws::Notice& notice);
  std::optional<net::tws::OrderStatus> latest_status(const std::string& key) const;
  // With its refusal kept.
  core::Order as_shown(const std::string& key, core::Order order);

  const IbkrBroker& broker_;
  // By ibkr_order_key.
  std::unordered_map<std::string, net::tws::OrderStatus> statuses_;
  std::unordered_map<std::string, net::tws::OpenOrder> open_orders_;
  std::unordered_map<std::string, std::string> reject_reasons_;
  // Order ids of this connection's own orders.
  std::unordered_set<std::int32_t> answered_;
};

// What the trader is told of an order the connection took with it unconfirmed:
// "Order 7 (BUY 3 AAPL LMT 150.25) was sent but TWS never confirmed it before the connection was lost: check
// the orders after reconnecting".
std::string ibkr_unconfirmed_order_text(const net::tws::OpenOrder& order);

}  // namespace orvane::ibkr
