#pragma once
// What the order-update thread knows of each order of the connection: the latest status and open-order
// record TWS sent for its id, and the reason of a refusal. Each update gives the order as it now stands.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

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

 private:
  std::optional<core::Order> on_status(const net::tws::OrderStatus& status);
  std::optional<core::Order> on_open_order(const net::tws::OpenOrder& open);
  std::optional<core::Order> on_notice(const net::tws::Notice& notice);
  std::optional<net::tws::OrderStatus> latest_status(std::int32_t order_id) const;
  core::Order keep_rejection(std::int32_t order_id, core::Order order) const;

  const IbkrBroker& broker_;
  std::unordered_map<std::int32_t, net::tws::OrderStatus> statuses_;
  std::unordered_map<std::int32_t, net::tws::OpenOrder> open_orders_;
  std::unordered_map<std::int32_t, std::string> reject_reasons_;
};

}  // namespace orvane::ibkr
