#include "order_update_book.hpp"

#include <fmt/format.h>

#include "core/state/debug_log.hpp"
#include "ibkr/mapping.hpp"

namespace orvane::ibkr {

std::optional<core::Order> OrderUpdateBook::apply(const net::tws::Message& update) {
  if (const auto* st = std::get_if<net::tws::OrderStatus>(&update)) {
    answered_.insert(st->order_id);
    return on_status(*st);
  }
  if (const auto* open = std::get_if<net::tws::OpenOrder>(&update)) {
    answered_.insert(open->order_id);
    return on_open_order(*open);
  }
  if (const auto* notice = std::get_if<net::tws::Notice>(&update)) {
    // Any error message on the id, a warning too: TWS has the order in hand.
    answered_.insert(notice->id);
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

std::optional<net::tws::OrderStatus> OrderUpdateBook::latest_status(std::int32_t order_id) const {
  auto it = statuses_.find(order_id);
  if (it == statuses_.end()) return std::nullopt;
  return it->second;
}

std::optional<core::Order> OrderUpdateBook::on_status(const net::tws::OrderStatus& status) {
  statuses_.insert_or_assign(status.order_id, status);
  // A status before its order's record is kept for it; alone it names no symbol, side or quantity.
  auto it = open_orders_.find(status.order_id);
  if (it == open_orders_.end()) return std::nullopt;
  return keep_rejection(status.order_id, ibkr_order_to_order(it->second, status));
}

std::optional<core::Order> OrderUpdateBook::on_open_order(const net::tws::OpenOrder& open) {
  open_orders_.insert_or_assign(open.order_id, open);
  return keep_rejection(open.order_id, ibkr_order_to_order(open, latest_status(open.order_id)));
}

std::optional<core::Order> OrderUpdateBook::on_notice(const net::tws::Notice& notice) {
  if (!ibkr_notice_rejects_order(notice.code) || reject_reasons_.contains(notice.id)) return std::nullopt;
  // An error message's id may also be a request's; only an order this connection sent is refused by it.
  auto placed = broker_.placed_order(notice.id);
  if (!placed) return std::nullopt;
  auto open = open_orders_.find(notice.id);
  core::Order order = ibkr_order_to_order(open != open_orders_.end() ? open->second : *placed,
                                          latest_status(notice.id));
  // An order TWS has already reported filled or cancelled is over: an error about it now refuses nothing.
  if (order.status == "FILLED" || order.status == "CANCELLED") return std::nullopt;
  order.status = "REJECTED";
  order.rejectReason = notice.message;
  reject_reasons_.emplace(notice.id, notice.message);
  core::write_stderr_line(
      fmt::format("[ibkr] ORDER REJECTED: symbol={} reason={}", order.instrument.value_or(""), notice.message));
  return order;
}

core::Order OrderUpdateBook::keep_rejection(std::int32_t order_id, core::Order order) const {
  auto it = reject_reasons_.find(order_id);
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
