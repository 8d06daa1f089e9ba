#include "ibkr/mapping.hpp"

#include <cctype>

namespace orvane::ibkr {

namespace {

std::string order_type(const std::string& tws) {
  if (tws == "MKT") return "MARKET";
  if (tws == "LMT") return "LIMIT";
  if (tws == "STP") return "STOP";
  if (tws == "STP LMT") return "STOP_LIMIT";
  return tws;
}

// The order bar knows only these; the others (OPG, FOK, DTC, AUC) behave as day orders there.
std::string time_in_force(const std::string& tws) {
  if (tws == "GTC" || tws == "IOC" || tws == "GTD") return tws;
  return "DAY";
}

}  // namespace

std::string ibkr_order_status(std::string_view s) {
  if (s == "ApiPending" || s == "PendingSubmit" || s == "PreSubmitted") return "PENDING";
  if (s == "Submitted") return "WORKING";
  if (s == "Filled") return "FILLED";
  if (s == "Cancelled" || s == "ApiCancelled") return "CANCELLED";
  if (s == "Inactive") return "REJECTED";
  std::string upper(s);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper;
}

core::Order ibkr_order_to_order(const net::tws::OpenOrder& open, const std::optional<net::tws::OrderStatus>& status) {
  core::Order o;
  const auto id = std::to_string(open.order_id);
  o.account = open.order.account;
  o.orderId = id;
  o.type = order_type(open.order.order_type);
  o.instrument = open.contract.symbol;
  o.status = ibkr_order_status(status ? status->status : open.state.status);
  // SSHORT and SLONG are sells too.
  o.side = open.order.action == "BUY" ? "BUY" : "SELL";
  o.tif = time_in_force(open.order.tif);
  o.orderChainId = id;
  o.quantity = open.order.total_quantity;
  o.limitPrice = open.order.lmt_price;
  if (status) {
    if (status->avg_fill_price > 0) o.averagePrice = status->avg_fill_price;
    o.filledQuantity = status->filled;
    o.remainingQuantity = status->remaining;
  }
  o.timeInForce = o.tif;
  return o;
}

core::Account ibkr_account_from_id(const std::string& account_id) {
  core::Account a;
  a.id = account_id;
  a.accountCode = account_id;
  a.paperMoney = account_id.starts_with("DU");
  a.currency = "USD";
  return a;
}

}  // namespace orvane::ibkr
