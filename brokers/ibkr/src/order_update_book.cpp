#include "order_update_book.hpp"

#include <fmt/format.h>

#include "core/state/debug_log.hpp"
#include "ibkr/mapping.hpp"

namespace orvane::ibkr {

std::optional<core::Order> OrderUpdateBook::apply(const net::tws::Message& update) {
  const std::int32_t own = broker_.client_id();
  if (const auto* st = std::get_if<net::tws::OrderStatus>(&update)) {
    // Another client's order of the same id is no answer to ours.
    if (st->client_id == own) answered_.insert(st->order_id);
    return on_status(*st);
  }
  if (const auto* open = std::get_if<net::tws::OpenOrder>(&update)) {
    if (open->client_id == own) answered_.insert(open->order_id);
    return on_open_order(*open);
  }
  if (const auto* notice = std::get_if<net::tws::Notice>(&update)) {
    // An error message on the id says TWS has the order in hand, refused or not; a warning says nothing of it.
    // TWS tells a client only of its own orders' errors.
    if (!ibkr_notice_is_warning(notice->code)) answered_.insert(notice->id);
    return on_notice(*notice);
  }
  return std::nullopt;
}

std::vector<net::tws::OpenOrder> OrderUpdateBook::unconfirmed() const {
  std::vector<net::tws::OpenOrder> out;
  for (auto& order : broker_.placed_orders()) {
    if (!answered_.contains(order.order_id)) out.push_back(std::move(order));
  }
  return out;
}

std::string ibkr_unconfirmed_order_text(const net::tws::OpenOrder& o) {
  std::string what =
      fmt::format("{} {} {} {}", o.order.action, o.order.total_quantity, o.contract.symbol, o.order.order_type);
  if (o.order.lmt_price) what += fmt::format(" {}", *o.order.lmt_price);
  return fmt::format(
      "Order {} ({}) was sent but TWS never confirmed it before the connection was lost: check the orders after "
      "reconnecting",
      o.order_id, what);
}

std::optional<net::tws::OrderStatus> OrderUpdateBook::latest_status(const std::string& key) const {
  auto it = statuses_.find(key);
  if (it == statuses_.end()) return std::nullopt;
  return it->second;
}

std::optional<core::Order> OrderUpdateBook::on_status(const net::tws::OrderStatus& status) {
  const auto key = ibkr_order_key(status);
  statuses_.insert_or_assign(key, status);
  // A status before its order's record is kept for it; alone it names no symbol, side or quantity.
  auto it = open_orders_.find(key);
  if (it == open_orders_.end()) return std::nullopt;
  return as_shown(key, ibkr_order_to_order(it->second, status));
}

std::optional<core::Order> OrderUpdateBook::on_open_order(const net::tws::OpenOrder& open) {
  const auto key = ibkr_order_key(open);
  open_orders_.insert_or_assign(key, open);
  return as_shown(key, ibkr_order_to_order(open, latest_status(key)));
}

std::optional<core::Order> OrderUpdateBook::on_notice(const net::tws::Notice& notice) {
  const auto key = ibkr_order_key(broker_.client_id(), notice.id, 0);
  if (!ibkr_notice_rejects_order(notice.code) || reject_reasons_.contains(key)) return std::nullopt;
  // An error message's id may also be a request's; only an order this connection sent is refused by it.
  auto placed = broker_.placed_order(notice.id);
  if (!placed) return std::nullopt;
  auto open = open_orders_.find(key);
  core::Order order = ibkr_order_to_order(open != open_orders_.end() ? open->second : *placed, latest_status(key));
  // An order TWS has already reported filled or cancelled is over: an error about it now refuses nothing.
  if (order.status == "FILLED" || order.status == "CANCELLED") return std::nullopt;
  order.status = "REJECTED";
  order.rejectReason = notice.message;
  reject_reasons_.emplace(key, notice.message);
  core::write_stderr_line(
      fmt::format("[ibkr] ORDER REJECTED: symbol={} reason={}", order.instrument.value_or(""), notice.message));
  return as_shown(key, std::move(order));
}

core::Order OrderUpdateBook::as_shown(const std::string& key, core::Order order) {
  auto it = reject_reasons_.find(key);
  if (it == reject_reasons_.end()) return order;
  // TWS ends a refused order as Inactive, or as Cancelled though nobody cancelled it: it stays the refusal
  // the trader was shown, with its reason. A fill is a fact, and shows.
  if (order.status == "REJECTED" || order.status == "CANCELLED") {
    order.status = "REJECTED";
    order.rejectReason = it->second;
  }
  return order;
}

}  // namespace orvane::ibkr
