#pragma once
// The payload records of the front-end events, written as compact JSON with keys in field order.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/state/app_state.hpp"
#include "runtime/market/aggregated_level.hpp"

namespace orvane::core {

// "state-update": {"state": the whole snapshot in its text form}.
struct TradingStatePayload {
  AppState state;
};

// "connection-status".
struct BrokerConnectionPayload {
  bool connected = false;
  std::optional<std::string> account;  // the current account id
  std::string status;                  // e.g. "Disconnected (server closed connection)"
};

// One price level of the ladder, the record the market-data library aggregates its book into; written as
// {"price":p,"total_size":n,"exchanges":[["EX",size],…]}.
using runtime::market::AggregatedLevel;

// "depth-update".
struct DepthUpdatePayload {
  std::vector<AggregatedLevel> bids;
  std::vector<AggregatedLevel> asks;
  std::optional<double> spread;  // only when both sides have a level
  std::optional<double> best_bid;
  std::optional<double> best_ask;
  std::uint64_t update_count = 0;
  double pressure = 0;
  std::optional<double> pressure_z;  // absent while the statistics cannot compute it
  double cum100 = 0;
  double cum20 = 0;
  double cum5 = 0;
  std::uint32_t upticks = 0;
  std::uint32_t downticks = 0;
  double total_volume = 0;
  double vwap = 0;
};

// One trade of "trade-update"; "trades-batch" carries a list.
struct TradeUpdatePayload {
  std::string time;  // as the sender formats it
  double price = 0;
  double size = 0;
  std::string exchange;
};

// "l2-connection-status". `level` ("l2" or "l1") is left out of the JSON when absent.
struct L2ConnectionStatusPayload {
  bool connected = false;
  std::optional<std::string> symbol;
  std::optional<std::string> protocol;
  std::optional<std::string> level;
};

// "luld-connection-status".
struct LuldConnectionStatusPayload {
  bool connected = false;
};

void append_json(std::string& out, const TradingStatePayload& payload);
// The "state-update" payload of a snapshot, without copying it into a TradingStatePayload first.
void append_state_update_json(std::string& out, const AppState& state);
void append_json(std::string& out, const BrokerConnectionPayload& payload);
void append_json(std::string& out, const AggregatedLevel& level);
void append_json(std::string& out, const DepthUpdatePayload& payload);
void append_json(std::string& out, const TradeUpdatePayload& payload);
void append_json(std::string& out, const std::vector<TradeUpdatePayload>& batch);
void append_json(std::string& out, const L2ConnectionStatusPayload& payload);
void append_json(std::string& out, const LuldConnectionStatusPayload& payload);

}  // namespace orvane::core
