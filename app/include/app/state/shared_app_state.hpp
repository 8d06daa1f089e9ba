#pragma once
// The one run-time state of the process, shared by every command, task and blocking job. Each member sits
// behind an asynchronous mutex of its own (granted in arrival order), except depth_changed, an atomic flag.
// Tasks take a member with `co_await m.lock()`; blocking-pool threads (the broker stream loop) with
// `m.blocking_lock()`, never from a worker thread.
//
// Paths that hold several members at once take them in these orders, and only these:
//   config -> broker_tunnel_handle                        (connect_broker starting the broker tunnel)
//   config -> trading_state                               (switch_account's guard)
//   trading_state -> order_log_tx                         (the refresh)
//   l2_symbol -> broker_connected -> broker_client        (the market-depth teardown)
//   vwap_price_volume_sum -> vwap_volume_sum -> l2_vwap   (the broker stream loop, one trade)
// disconnect_broker holds broker_stream_task while it waits up to 10 seconds for the stream loop.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "app/trading/order_logger.hpp"
#include "core/config/orvane2_config.hpp"
#include "core/state/app_state.hpp"
#include "depthscope/depth_stats.hpp"
#include "depthscope/order_book.hpp"
#include "depthscope/records.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/channel.hpp"
#include "runtime/join_handle.hpp"
#include "runtime/watch.hpp"

namespace orvane::core {
class Broker;
}
namespace depthscope {
// The shared TWS API client of the Interactive Brokers market-data connection (quic-tunnel mode).
class TwsClient;
}  // namespace depthscope

namespace orvane::app {

template <class T>
using Locked = runtime::AsyncMutex<T>;
// The handle of a task or blocking job whose result nobody reads.
using TaskHandle = runtime::JoinHandle<void>;
// A one-value stop signal: its receivers start from false; a stop sends true and drops the sender.
using StopSender = runtime::WatchSender<bool>;

struct SharedAppState {
  // The start values; `config` is moved in whole and l2_depth copies its market-data depth.
  explicit SharedAppState(core::Orvane2Config loaded);
  SharedAppState(const SharedAppState&) = delete;
  SharedAppState& operator=(const SharedAppState&) = delete;

  // Broker connection.
  Locked<bool> broker_connected{false};
  Locked<bool> broker_stop_requested{false};
  Locked<std::optional<TaskHandle>> broker_stream_task;  // the stream loop's blocking job
  Locked<std::shared_ptr<core::Broker>> broker_client;   // null: "Not connected"
  Locked<std::optional<OrderLogSender>> order_log_tx;
  Locked<std::optional<StopSender>> broker_tunnel_handle;

  // Trading snapshot: absent until a broker connects; kept after a disconnect.
  Locked<std::optional<core::AppState>> trading_state;

  // The live configuration.
  Locked<core::Orvane2Config> config;

  // Market-depth session of the one active symbol.
  Locked<std::optional<std::string>> l2_symbol;
  Locked<bool> l2_connected{false};
  Locked<std::uint64_t> l2_depth;
  Locked<double> l2_total_volume{0.0};
  Locked<double> l2_vwap{0.0};
  Locked<double> vwap_price_volume_sum{0.0};  // price times size of the broker feed's trades
  Locked<double> vwap_volume_sum{0.0};        // their sizes
  Locked<std::optional<StopSender>> l2_shutdown_tx;
  Locked<std::optional<TaskHandle>> depth_task;
  Locked<std::optional<TaskHandle>> trades_task;
  Locked<std::optional<TaskHandle>> volume_task;
  Locked<std::optional<TaskHandle>> company_task;
  Locked<std::optional<TaskHandle>> status_task;
  Locked<std::optional<TaskHandle>> luld_task;
  Locked<std::optional<StopSender>> luld_shutdown_tx;
  Locked<std::optional<runtime::Sender<depthscope::DepthCommand>>> depth_command_tx;
  Locked<std::shared_ptr<depthscope::TwsClient>> ibkr_depth_client;  // null: none
  Locked<depthscope::OrderBook> order_book{depthscope::OrderBook("")};
  Locked<depthscope::DepthStats> book_stats;
  // Held by a market-data connect from start to end so that connects never overlap; guards nothing else.
  Locked<std::monostate> l2_connect_lock;
  // Set by the depth commands, cleared by connects, swapped to false by the depth forwarder on each tick.
  std::atomic<bool> depth_changed{false};

 private:
  SharedAppState(std::uint64_t depth, core::Orvane2Config&& loaded);
};

}  // namespace orvane::app
