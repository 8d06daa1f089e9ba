#pragma once
// What travels in TWS messages, as far as this system sends or reads it. Fields keep the protocol's names
// (in snake case); an absent optional is the protocol's "unset".
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvane::net::tws {

struct Contract {
  std::int64_t con_id = 0;
  std::string symbol;
  std::string sec_type;  // "STK", "OPT", "FUT", ...
  std::string last_trade_date_or_contract_month;
  double strike = 0;
  std::string right;
  std::string multiplier;
  std::string exchange;
  std::string primary_exchange;
  std::string currency;
  std::string local_symbol;
  std::string trading_class;
  bool include_expired = false;
  std::string sec_id_type;
  std::string sec_id;
  std::string issuer_id;
  std::string description;  // filled only in symbol samples
};

// A stock on SMART routing in US dollars: the one contract form this system trades and subscribes.
Contract stock_contract(std::string symbol);

// The order fields this system sets; every other field of placeOrder is sent as its default.
struct Order {
  std::string action;  // "BUY", "SELL"
  double total_quantity = 0;
  std::string order_type;  // "MKT", "LMT"
  std::optional<double> lmt_price;
  std::optional<double> aux_price;
  std::string tif;  // "DAY", "GTC", "IOC"
  std::string account;
  bool outside_rth = false;
  bool transmit = true;
};

struct OrderState {
  std::string status;
};

// An openOrder message up to its order state; later fields are not read.
struct OpenOrder {
  std::int32_t order_id = 0;
  Contract contract;
  Order order;
  std::int32_t client_id = 0;
  std::int64_t perm_id = 0;
  OrderState state;
};

struct OrderStatus {
  std::int32_t order_id = 0;
  std::string status;
  double filled = 0;
  double remaining = 0;
  double avg_fill_price = 0;
  std::int64_t perm_id = 0;
  std::int32_t parent_id = 0;
  double last_fill_price = 0;
  std::int32_t client_id = 0;
  std::string why_held;
  double mkt_cap_price = 0;
};

// An error or information message. id is a request id, an order id, or -1 for the connection itself.
struct Notice {
  std::int32_t id = -1;
  std::int32_t code = 0;
  std::string message;
  std::string advanced_order_reject_json;
};

struct NextValidId {
  std::int32_t order_id = 0;
};

struct ManagedAccounts {
  std::vector<std::string> accounts;  // in TWS's order
};

struct PositionRow {
  std::string account;
  Contract contract;
  double position = 0;
  double avg_cost = 0;
};
struct PositionEnd {};

struct AccountSummaryRow {
  std::int32_t req_id = 0;
  std::string account;
  std::string tag;
  std::string value;
  std::string currency;
};
struct AccountSummaryEnd {
  std::int32_t req_id = 0;
};

struct OpenOrderEnd {};
// Read only far enough to route them: the order updates stream passes them on by kind.
struct ExecutionData {
  std::int32_t req_id = -1;
  std::int32_t order_id = 0;
};
struct CommissionReport {
  std::string exec_id;
};

// TWS writes a figure it has not worked out as its largest double; each reads as absent then.
struct Pnl {
  std::int32_t req_id = 0;
  std::optional<double> daily_pnl;
  std::optional<double> unrealized_pnl;
  std::optional<double> realized_pnl;
};

struct ContractDetails {
  std::int32_t req_id = 0;
  Contract contract;
  std::string market_name;
  double min_tick = 0;
  std::string long_name;
  std::string industry;
  std::string category;
  std::string subcategory;
  std::string time_zone_id;
  std::string trading_hours;  // entries separated by ";"
  std::string liquid_hours;
};
struct ContractDetailsEnd {
  std::int32_t req_id = 0;
};

struct ContractDescription {
  Contract contract;
  std::vector<std::string> derivative_sec_types;
};
struct SymbolSamples {
  std::int32_t req_id = 0;
  std::vector<ContractDescription> descriptions;
};

// marketDepth (no market maker) and marketDepthL2 (with one) in one shape.
struct DepthRow {
  std::int32_t req_id = 0;
  std::int32_t position = 0;
  std::optional<std::string> market_maker;
  std::int32_t operation = 0;  // 0 insert, 1 update, 2 delete
  std::int32_t side = 0;       // 0 ask, 1 bid
  double price = 0;
  double size = 0;
  bool is_smart_depth = false;
};

struct TickByTick {
  std::int32_t req_id = 0;
  std::int32_t tick_type = 0;  // 1 Last, 2 AllLast, 3 BidAsk, 4 MidPoint
  std::int64_t time = 0;       // Unix seconds
  double price = 0;            // Last/AllLast price, or the midpoint
  double size = 0;
  bool past_limit = false;
  bool unreported = false;
  std::string exchange;
  std::string special_conditions;
  double bid_price = 0;
  double ask_price = 0;
  double bid_size = 0;
  double ask_size = 0;
};

struct TickPrice {
  std::int32_t req_id = 0;
  std::int32_t tick_type = 0;
  double price = 0;
  std::optional<double> size;
};
struct TickSize {
  std::int32_t req_id = 0;
  std::int32_t tick_type = 0;
  std::optional<double> size;
};
struct TickString {
  std::int32_t req_id = 0;
  std::int32_t tick_type = 0;
  std::string value;
};

}  // namespace orvane::net::tws
