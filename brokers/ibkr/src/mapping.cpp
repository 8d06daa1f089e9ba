#include "ibkr/mapping.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <utility>

namespace orvane::ibkr {

namespace {

std::string order_type(const std::string& tws) {
  if (tws == "MKT") return "MARKET";
  if (tws == "LMT") return "LIMIT";
  if (tws == "STP") return "STOP";
  if (tws == "STP LMT") return "STOP_LIMIT";
  return tws;
}

// TWS writes 0 as the limit price of every order that has none (MOC and TRAIL as much as MKT); shown, it would
// read as a limit of 0.00. A market or stop order has no limit, whatever TWS writes there.
std::optional<double> limit_price(const net::tws::Order& order) {
  if (order.order_type == "MKT" || order.order_type == "STP") return std::nullopt;
  if (!order.lmt_price || *order.lmt_price == 0) return std::nullopt;
  return order.lmt_price;
}

// A signed decimal of the whole text: an optional sign, then digits and nothing else.
template <class Int>
std::optional<Int> whole_integer(std::string_view text) {
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.size() < text.size() && digits.starts_with('-')) return std::nullopt;  // "+-5"
  if (digits.empty() || digits == "-") return std::nullopt;
  Int value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return value;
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

bool ibkr_notice_rejects_order(std::int32_t code) {
  // The codes TWS answers a new order with when it does not transmit it: the order's fields (103-168), no
  // such contract (200), refused (201), not allowed for the account (203), a request it could not validate
  // (321), attributes it no longer takes (10268-10270). Not among them: 104, 105 and 134 refuse a change to
  // an order, not the order; 131 and 399 are warnings, as is 2100-2199; 404 holds a short sale while shares
  // are located; 161, 202, 10147 and 10148 answer a cancel.
  static constexpr std::int32_t kRejecting[] = {
      103, 106, 107, 109, 110, 111, 113, 114, 115, 116, 117, 118, 119, 120, 121, 122, 123, 124, 125, 126,
      127, 128, 129, 132, 133, 140, 141, 144, 145, 146, 147, 148, 151, 152, 153, 154, 155, 156, 157, 158,
      159, 160, 163, 164, 167, 168, 200, 201, 203, 321, 10268, 10269, 10270,
  };
  return std::find(std::begin(kRejecting), std::end(kRejecting), code) != std::end(kRejecting);
}

bool ibkr_notice_is_warning(std::int32_t code) {
  return code == 131 || code == 399 || (code >= 2100 && code <= 2199);
}

bool ibkr_notice_refuses_cancel(std::int32_t code) {
  return code == 161 || code == 10147 || code == 10148;
}

std::string ibkr_order_key(std::int32_t client_id, std::int32_t order_id, std::int64_t perm_id) {
  std::string key = std::to_string(client_id) + ":" + std::to_string(order_id);
  if (order_id == 0) key += ":" + std::to_string(perm_id);
  return key;
}

std::string ibkr_order_key(const net::tws::OpenOrder& o) { return ibkr_order_key(o.client_id, o.order_id, o.perm_id); }

std::string ibkr_order_key(const net::tws::OrderStatus& s) { return ibkr_order_key(s.client_id, s.order_id, s.perm_id); }

std::optional<IbkrOrderRef> ibkr_parse_order_key(std::string_view key) {
  const auto first = key.find(':');
  if (first == std::string_view::npos) {
    auto id = whole_integer<std::int32_t>(key);
    if (!id) return std::nullopt;
    return IbkrOrderRef{std::nullopt, *id};
  }
  const auto second = key.find(':', first + 1);
  auto client = whole_integer<std::int32_t>(key.substr(0, first));
  auto id = whole_integer<std::int32_t>(key.substr(first + 1, second == std::string_view::npos ? key.npos
                                                                                                : second - first - 1));
  if (!client || !id) return std::nullopt;
  if (second != std::string_view::npos && !whole_integer<std::int64_t>(key.substr(second + 1))) return std::nullopt;
  return IbkrOrderRef{client, *id};
}

core::Order ibkr_order_to_order(const net::tws::OpenOrder& open, const std::optional<net::tws::OrderStatus>& status) {
  core::Order o;
  const auto id = ibkr_order_key(open);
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
  o.limitPrice = limit_price(open.order);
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

std::string ibkr_security_type_name(std::string_view sec_type) {
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"STK", "Stock"},    {"OPT", "Option"},    {"FUT", "Future"},    {"IND", "Index"},
      {"FOP", "FuturesOption"}, {"CASH", "ForexPair"}, {"BAG", "Spread"}, {"WAR", "Warrant"},
      {"BOND", "Bond"},    {"CMDTY", "Commodity"}, {"NEWS", "News"},   {"FUND", "MutualFund"},
      {"CRYPTO", "Crypto"}, {"CFD", "CFD"},
  };
  for (const auto& [code, name] : kNames) {
    if (code == sec_type) return std::string(name);
  }
  return std::string(sec_type);
}

core::SymbolMatch ibkr_symbol_match(const net::tws::ContractDescription& d) {
  core::SymbolMatch m;
  m.id = std::to_string(d.contract.con_id);
  m.symbol = d.contract.symbol;
  if (!d.contract.description.empty()) m.description = d.contract.description;
  m.type = ibkr_security_type_name(d.contract.sec_type);
  m.exchange = d.contract.primary_exchange;
  return m;
}

core::Instrument ibkr_instrument(const net::tws::ContractDetails& d) {
  core::Instrument i;
  i.id = std::to_string(d.contract.con_id);
  i.symbol = d.contract.symbol;
  i.description = d.contract.description.empty() ? d.long_name : d.contract.description;
  i.type = ibkr_security_type_name(d.contract.sec_type);
  i.currency = d.contract.currency;
  if (d.min_tick > 0) i.priceIncrement = d.min_tick;
  const std::string_view mult = d.contract.multiplier;
  double value = 0;
  if (auto [end, ec] = std::from_chars(mult.data(), mult.data() + mult.size(), value);
      !mult.empty() && ec == std::errc{} && end == mult.data() + mult.size()) {
    i.multiplier = value;
  }
  // TWS separates the sessions with ";"; an empty entry (a trailing ";") is no session.
  std::string hours;
  std::string_view rest = d.trading_hours;
  while (!rest.empty()) {
    const auto cut = rest.find(';');
    const auto entry = rest.substr(0, cut);
    if (!entry.empty()) {
      if (!hours.empty()) hours += "; ";
      hours += entry;
    }
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  if (!hours.empty()) i.tradingHours = std::move(hours);
  return i;
}

}  // namespace orvane::ibkr
