#pragma once
// The refresh of the trading snapshot from the broker (after a connect, after an account switch, and as the
// command refresh) and the read of the snapshot (get_trading_state).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/state/broker_link.hpp"
#include "core/state/event_sink.hpp"
#include "core/state/records.hpp"
#include "runtime/result.hpp"
#include "runtime/task.hpp"

namespace orvane::core {
class Broker;
}
namespace orvane::runtime {
class Runtime;
}

namespace orvane::app {

class CommandRegistrar;
struct SharedAppState;

// Epoch milliseconds, from first.
struct OrderHistoryRange {
  std::int64_t from_ms = 0;
  std::int64_t to_ms = 0;
  bool operator==(const OrderHistoryRange&) const = default;
};

// From the midnight that began the current day in New York (daylight saving included) to `now`. A midnight
// that falls in a repeated hour is its earlier instant; one that does not exist, or a system without the
// time-zone database, starts the range 18 hours before `now`.
OrderHistoryRange order_history_range(std::chrono::system_clock::time_point now);
// The same for any IANA zone (New York never moves its clocks at midnight; other zones show the two rules).
OrderHistoryRange order_history_range(std::chrono::system_clock::time_point now, std::string_view zone_name);

// What the refresh asked for; a list is absent when its call failed.
struct RefreshLists {
  std::optional<std::vector<core::Position>> positions;
  std::optional<std::vector<core::Order>> orders;
  // The broker's own account for the lists, when it keeps one (Broker::current_account_id).
  std::optional<std::string> account;
};

// Blocking, on the blocking pool: get_positions, get_orders, then request_order_history over today's range,
// each failure written to standard error ("[refresh] get_positions failed: {}" …) without stopping the others.
// When the broker's account changed while the lists were read, neither list is kept: they may belong to two.
RefreshLists refresh_job(const std::shared_ptr<core::Broker>& broker);

// Asks the broker of connection `generation` for positions, orders and today's order history, applies what
// came back to trading_state for the current account, hands the orders to the order log and emits
// "state-update". Lists that the broker gave for another account than the snapshot's current one are dropped:
// the snapshot has not followed the switch yet (or has moved on), and the push stream brings that account's own. Does nothing while that connection's broker is not stored, and drops the lists when the
// connection has been replaced or ended by the time they come back.
runtime::Task<void> refresh_trading_state(runtime::Runtime& rt, SharedAppState& state, core::EventSink& sink,
                                          ConnectionGeneration generation);
// The same for the connection stored now: the command refresh.
runtime::Task<void> refresh_trading_state(runtime::Runtime& rt, SharedAppState& state, core::EventSink& sink);

// {"account": current account id or null, "connected": broker_connected, "state": the snapshot or null}, with
// "connecting": true between them while a connect_broker runs.
runtime::Task<nlohmann::ordered_json> get_trading_state(SharedAppState& state);

// refresh and get_trading_state.
void register_trading_refresh_commands(CommandRegistrar& r);

}  // namespace orvane::app
