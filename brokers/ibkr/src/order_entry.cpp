// Order entry on IBKR: MKT and LMT stock orders, and cancels that wait for TWS's word.
#include <fmt/format.h>

#include <mutex>
#include <chrono>
#include <cmath>
#include <optional>

#include "answer_deadline.hpp"
#include "ibkr/ibkr_broker.hpp"
#include "ibkr/mapping.hpp"

namespace orvane::ibkr {

namespace {

core::CoreError config_error(std::string text) {
  return core::CoreError::config(std::move(text));
}

// Only "GTC" and "IOC" are passed on; everything else is a day order, without complaint.
std::string tws_time_in_force(std::string_view tif) {
  if (tif == "GTC" || tif == "IOC") return std::string(tif);
  return "DAY";
}

// Another client's order is that client's to cancel: TWS cancels by order id within the connection's own
// numbering, so the id alone would name this connection's order of that number, or none. Each connection of
// this program takes the next client id, so an order of its own earlier connection is one of these too.
std::optional<std::string> not_ours_text(std::int32_t placer, std::int32_t order_id, std::int32_t own) {
  if (placer == own) return std::nullopt;
  if (placer == 0 && order_id == 0) return std::string("it was placed in TWS by hand: cancel it in TWS");
  return fmt::format(
      "order {} was placed by API client {} (an earlier connection of this program, or another program); TWS lets "
      "only that client cancel it: cancel it in TWS",
      order_id, placer);
}

}  // namespace

core::BrokerResult<std::string> IbkrBroker::place_order(const core::OrderRequest& request) {
  net::tws::Order order;
  order.action = request.side == "BUY" ? "BUY" : "SELL";
  if (request.order_type == "MARKET") {
    order.order_type = "MKT";
  } else if (request.order_type == "LIMIT") {
    if (!request.price) return runtime::unexpected(config_error("Limit price required for LIMIT orders"));
    // The wire carries any number; TWS would read "nan" or "inf" as a price of its own choosing.
    if (!std::isfinite(*request.price)) {
      return runtime::unexpected(config_error(fmt::format("Invalid limit price: {}", *request.price)));
    }
    order.order_type = "LMT";
    order.lmt_price = request.price;
  } else {
    return runtime::unexpected(config_error(fmt::format("Unsupported order type: {}", request.order_type)));
  }
  if (!std::isfinite(request.quantity) || request.quantity <= 0) {
    return runtime::unexpected(config_error(fmt::format("Invalid order quantity: {}", request.quantity)));
  }
  order.total_quantity = request.quantity;
  order.tif = tws_time_in_force(request.tif);
  order.account = ibkr_current_account();
  // The account the order was sized on, or none at all: another account's position would be turned round.
  if (auto left = core::account_left(request, order.account)) return runtime::unexpected(std::move(*left));

  auto c = client();
  if (!c) return runtime::unexpected(std::move(c.error()));
  // Used up even when the send fails: TWS refuses an id lower than one it has seen.
  const std::int32_t id = (*c)->take_order_id();
  net::tws::OpenOrder placed;
  placed.order_id = id;
  placed.contract = net::tws::stock_contract(request.symbol);
  placed.order = std::move(order);
  placed.client_id = (*c)->client_id();
  {
    // Noted before it goes out: TWS's refusal can arrive before the send returns.
    std::lock_guard lk(placed_m_);
    placed_.insert_or_assign(id, placed);
  }
  if (auto sent = (*c)->place_order(id, placed.contract, placed.order); !sent) {
    std::lock_guard lk(placed_m_);
    placed_.erase(id);
    return runtime::unexpected(config_error("Failed to place order: " + sent.error().text));
  }
  return fmt::format("Order {} submitted", id);
}

core::BrokerResult<std::string> IbkrBroker::cancel_order(std::string_view, std::string_view order_chain_id) {
  const auto ref = ibkr_parse_order_key(order_chain_id);
  if (!ref) return runtime::unexpected(config_error(fmt::format("Invalid order ID: {}", order_chain_id)));
  if (ref->client_id) {
    if (auto refused = not_ours_text(*ref->client_id, ref->order_id, client_id_)) {
      return runtime::unexpected(core::CoreError::refused(std::move(*refused)));
    }
  }
  const std::optional<std::int32_t> id = ref->order_id;
  auto c = client();
  if (!c) return runtime::unexpected(std::move(c.error()));
  auto answers = (*c)->cancel_order(*id, "");
  if (!answers) return runtime::unexpected(config_error("Failed to cancel order: " + answers.error().text));

  const AnswerDeadline deadline(limits_.cancel);
  for (;;) {
    auto m = deadline.next(*answers);
    if (m) {
      // Other statuses (PendingCancel, a fill racing the cancel) and TWS's other notices are not the answer.
      auto* st = std::get_if<net::tws::OrderStatus>(&*m);
      // The answers follow the order id, which another client's order may share: its status is not ours.
      if (st && st->client_id != 0 && st->client_id != client_id_) continue;
      if (st && (st->status == "Cancelled" || st->status == "ApiCancelled")) break;
      // TWS gives its refusal at once; waiting out the limit would only hide its reason behind a time-out.
      auto* notice = std::get_if<net::tws::Notice>(&*m);
      if (notice && ibkr_notice_refuses_cancel(notice->code)) {
        return runtime::unexpected(
            config_error(fmt::format("Cancel of order {} refused by TWS: {}", *id, notice->message)));
      }
      continue;
    }
    if (answers->ended()) {
      // The answers end only with the connection: the cancel went out, but whether TWS acted on it is unknown.
      if (auto why = answers->end_error()) {
        return runtime::unexpected(config_error(fmt::format(
            "Cancel of order {} was sent, but the connection ended before TWS confirmed it: {}", *id, why->text)));
      }
      break;
    }
    return runtime::unexpected(config_error(fmt::format(
        "Cancel of order {} was sent, but TWS confirmed no cancellation within {} ms; check the order's status", *id,
        limits_.cancel.count())));
  }
  return fmt::format("Order {} cancelled", *id);
}

}  // namespace orvane::ibkr
