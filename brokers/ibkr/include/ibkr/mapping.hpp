#pragma once
// What TWS reports, turned into the broker-neutral records: an open order (with its latest status), a TWS
// order status text, an error code on an order, a managed account id, a symbol-search sample and a contract's details.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/state/records.hpp"
#include "net/tws/records.hpp"

namespace orvane::ibkr {

// TWS numbers orders per API client and lists every open order of the account, each with the client that
// placed it (0 and order id 0 for one placed by hand in TWS) and its account-wide perm id, which TWS may name
// only in a later report of an API client's order. An order's key is what every report of it names from the
// first on, so that it stays one order for its whole life, through refreshes and reconnects: "2001:7" (client
// and order id), or "0:0:1234567" for one placed by hand (perm id, which such an order always has). Two
// clients' order 7, or two orders placed by hand, never share a key.
std::string ibkr_order_key(std::int32_t client_id, std::int32_t order_id, std::int64_t perm_id);
std::string ibkr_order_key(const net::tws::OpenOrder& order);
std::string ibkr_order_key(const net::tws::OrderStatus& status);

// What a key text says of who placed the order. A bare number is an order id of this connection's own, as
// place_order's answer names it.
struct IbkrOrderRef {
  std::optional<std::int32_t> client_id;
  std::int32_t order_id = 0;
};
std::optional<IbkrOrderRef> ibkr_parse_order_key(std::string_view key);

// orderId and orderChainId are both the order's key.
core::Order ibkr_order_to_order(const net::tws::OpenOrder& open_order,
                                const std::optional<net::tws::OrderStatus>& status);

// "Submitted" → "WORKING" and the like; a status outside the table comes back upper-cased.
std::string ibkr_order_status(std::string_view tws_status);

// Whether an error message about an order is a warning (399 outside regular hours, 131, 2100-2199): TWS says
// nothing by it of having the order.
bool ibkr_notice_is_warning(std::int32_t code);

// Whether an error message about an order means TWS will not take that order. Its warnings about an order,
// and its answers to a cancel, leave the order as it stood.
bool ibkr_notice_rejects_order(std::int32_t code);

// Whether an error message about an order answers a cancel of it with a refusal: the order is not cancellable
// now (161), or TWS does not know it or cannot cancel it (10147, 10148). The order stays as it stood.
bool ibkr_notice_refuses_cancel(std::int32_t code);

// A paper account is one whose id begins with "DU".
core::Account ibkr_account_from_id(const std::string& account_id);

// "STK" → "Stock", "CASH" → "ForexPair" and the like; a type outside the list comes back as sent.
std::string ibkr_security_type_name(std::string_view sec_type);

core::SymbolMatch ibkr_symbol_match(const net::tws::ContractDescription& description);

core::Instrument ibkr_instrument(const net::tws::ContractDetails& details);

}  // namespace orvane::ibkr
