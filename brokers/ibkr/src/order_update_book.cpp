#include "order_update_book.hpp"

#include <fmt/format.h>

#include "core/state/debug_log.hpp"
#include "ibkr/mapping.hpp"

namespace orvane::ibkr {

namespace {

std::string slot_of(const net::tws::OpenOrder& o) { return ibkr_order_slot(o.client_id, o.order_id, o.perm_id); }
std::string slot_of(const net::tws::OrderStatus& s) { return ibkr_order_slot(s.client_id, s.order_id, s.perm_id); }

}  // namespace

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
    // Any error message on the id, a warning too: TWS has the order in hand. TWS tells a client only of its
    // own orders' errors.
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

std::optional<net::tws::OrderStatus> OrderUpdateBook::latest_status(const std::string& slot) const {
  auto it = statuses_.find(slot);
  if (it == statuses_.end()) return std::nullopt;
  return it->second;
}

std::optional<core::Order> OrderUpdateBook::on_status(const net::tws::OrderStatus& status) {
  const auto slot = slot_of(status);
  statuses_.insert_or_assign(slot, status);
  // A status before its order's record is kept for it; alone it names no symbol, side or quantity.
  auto it = open_orders_.find(slot);
  if (it == open_orders_.end()) return std::nullopt;
  return as_shown(slot, ibkr_order_to_order(it->second, status));
}

std::optional<core::Order> OrderUpdateBook::on_open_order(const net::tws::OpenOrder& open) {
  const auto slot = slot_of(open);
  open_orders_.insert_or_assign(slot, open);
  return as_shown(slot, ibkr_order_to_order(open, latest_status(slot)));
}

std::optional<core::Order> OrderUpdateBook::on_notice(const net::tws::Notice& notice) {
  const auto slot = ibkr_order_slot(broker_.client_id(), notice.id, 0);
  if (!ibkr_notice_rejects_order(notice.code) || reject_reasons_.contains(slot)) return std::nullopt;
  // An error message's id may also be a request's; only an order this connection sent is refused by it.
  auto placed = broker_.placed_order(notice.id);
  if (!placed) return std::nullopt;
  auto open = open_orders_.find(slot);
  core::Order order = ibkr_order_to_order(open != open_orders_.end() ? open->second : *placed, latest_status(slot));
  // An order TWS has already reported filled or cancelled is over: an error about it now refuses nothing.
  if (order.status == "FILLED" || order.status == "CANCELLED") return std::nullopt;
  order.status = "REJECTED";
  order.rejectReason = notice.message;
  reject_reasons_.emplace(slot, notice.message);
  core::write_stderr_line(
      fmt::format("[ibkr] ORDER REJECTED: symbol={} reason={}", order.instrument.value_or(""), notice.message));
  return as_shown(slot, std::move(order));
}

core::Order OrderUpdateBook::as_shown(const std::string& slot, core::Order order) {
  auto [key, first] = shown_keys_.try_emplace(slot, order.orderId.value_or(""));
  if (!first) order.orderId = order.orderChainId = key->second;
  auto it = reject_reasons_.find(slot);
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
