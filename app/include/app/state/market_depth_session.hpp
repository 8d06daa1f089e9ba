#pragma once
// The market-depth session of the one active symbol: its symbol and depth, the order book and statistics, the
// running volume figures, the forwarder tasks and their stop signals, the channel into a running
// market-data client and the IBKR depth client. The values sit behind one lock, held briefly and never while
// a forwarder is awaited; connects hold a lock of their own from start to end; depth_changed needs none.
// The teardown is the only path that holds the session's lock while it reaches the broker connection, whose
// lock comes after it (shared_app_state.hpp).
//
// Tasks take the values with `co_await session.lock()`; the broker stream loop, on the blocking pool, with
// `session.blocking_lock()`. The spawners (app/market_depth/forwarder_tasks.hpp) fill the task slots and
// luld_shutdown_tx; the connects fill the rest.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/state/broker_call_queue.hpp"
#include "app/state/broker_link.hpp"
#include "app/state/connection_word.hpp"
#include "depthscope/depth_stats.hpp"
#include "depthscope/order_book.hpp"
#include "depthscope/records.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"

namespace orvane::net::tws {
class TwsClient;
}
namespace orvane::depthscope {
// The shared TWS API client of the Interactive Brokers market-data connection (quic-tunnel mode).
using TwsClient = net::tws::TwsClient;
}  // namespace orvane::depthscope

namespace orvane::runtime {
class Runtime;
}

namespace orvane::app {

struct MarketDepthValues {
  std::optional<std::string> l2_symbol;  // the last connect's, upper-case; a teardown keeps it
  bool l2_connected = false;
  // From a teardown to the next connect: the broker's pushes of l2_symbol still in flight when it unsubscribed
  // belong to a session that is gone, and neither reach the page nor move its figures.
  bool torn_down = false;
  // The session's source is the broker's own feed (its connect, or the symbol box's fall back), which
  // subscribes the symbol's quotes with its depth; a teardown clears it.
  bool broker_feed = false;
  std::uint64_t l2_depth = 0;
  depthscope::OrderBook order_book{""};
  depthscope::DepthStats book_stats;
  double l2_total_volume = 0.0;
  double l2_vwap = 0.0;
  double vwap_price_volume_sum = 0.0;  // price times size of the broker feed's trades
  double vwap_volume_sum = 0.0;        // their sizes
  std::optional<StopSender> l2_shutdown_tx;
  // Tells the page whether the session's source has a connection (connection_report.hpp).
  std::optional<TaskHandle> connection_task;
  std::optional<TaskHandle> depth_task;
  std::optional<TaskHandle> trades_task;
  std::optional<TaskHandle> volume_task;
  std::optional<TaskHandle> company_task;
  std::optional<TaskHandle> status_task;
  std::optional<TaskHandle> luld_task;
  std::optional<StopSender> luld_shutdown_tx;
  std::optional<runtime::Sender<depthscope::DepthCommand>> depth_command_tx;
  std::shared_ptr<depthscope::TwsClient> ibkr_depth_client;  // null: none
};

class MarketDepthSession {
 public:
  explicit MarketDepthSession(std::uint64_t depth) : values_(MarketDepthValues{.l2_depth = depth}) {}
  MarketDepthSession(const MarketDepthSession&) = delete;
  MarketDepthSession& operator=(const MarketDepthSession&) = delete;

  runtime::Task<runtime::MutexGuard<MarketDepthValues>> lock() { return values_.lock(); }
  runtime::MutexGuard<MarketDepthValues> blocking_lock() { return values_.blocking_lock(); }
  std::optional<runtime::MutexGuard<MarketDepthValues>> try_lock() { return values_.try_lock(); }

  // Ends the running session, if any, and empties it; never fails. With a symbol set and a broker connected,
  // the broker's depth and time and sales of that symbol are unsubscribed, in the line of broker calls and not
  // waited for; `tell_failure`, if given, hears the text of an unsubscribe that failed ("AAPL: ...").
  // The stop signals go out before their tasks are aborted, and every aborted forwarder has ended when this
  // returns. Afterwards every task slot, both stop signals, depth_command_tx and ibkr_depth_client are empty,
  // l2_connected is false and the four volume figures are 0; the symbol, depth, book and statistics stay.
  runtime::Task<void> stop_l2_session(runtime::Runtime& rt, const BrokerLink& broker,
                                      const std::function<void(std::string)>& tell_failure = {});

  // Held by a market-data connect from start to end so that connects never overlap; guards nothing else.
  runtime::AsyncMutex<> l2_connect_lock;
  // Set by the depth commands, cleared by connects, swapped to false by the depth forwarder on each tick.
  std::atomic<bool> depth_changed{false};
  // Depth switched off on a client that keeps sending it (QUIC, websocket): the depth forwarder goes on taking
  // the records, unapplied, so the client never finds its depth channel closed. Cleared by each connect.
  std::atomic<bool> depth_off{false};
  // Every "l2-connection-status" goes out through it, and every depth redraw passes it. Reset by each connect.
  ConnectionWord connection_word;
  // The session's subscribe and unsubscribe calls at the broker, in the order asked for.
  BrokerCallQueue broker_calls;

 private:
  runtime::AsyncMutex<MarketDepthValues> values_;
};

}  // namespace orvane::app
