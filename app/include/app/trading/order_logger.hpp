#pragma once
// The order logger: one "order-logger" thread per broker connection that alone writes every order state the
// broker reports into "orders.db". Senders only copy a batch onto an unbounded channel, so trading never
// waits for the disk.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/state/records.hpp"
#include "runtime/result.hpp"
#include "runtime/unbounded_channel.hpp"

namespace orvane::app {

class Desktop;

struct OrderLogBatch {
  std::string account_id;  // the account the sender says the orders belong to, stored as given
  std::vector<core::Order> orders;
};

// disconnect_broker's request to end the logger once everything queued before it is written.
struct OrderLogStop {};

using OrderLogMessage = std::variant<OrderLogBatch, OrderLogStop>;

namespace detail {
struct OrderLoggerProgress;
struct OrderLogSenderAccess;
}

// The sending side, kept in SharedAppState::order_log_tx. Copyable and usable from any thread; sending never
// waits. When the last copy is gone the logger writes what is queued and ends.
class OrderLogSender {
 public:
  OrderLogSender() = default;

  // False when the logger has already ended; the message is then dropped.
  bool send(OrderLogMessage message) const;

 private:
  friend struct detail::OrderLogSenderAccess;
  OrderLogSender(runtime::UnboundedSender<OrderLogMessage> tx, std::shared_ptr<detail::OrderLoggerProgress> progress)
      : tx_(std::move(tx)), progress_(std::move(progress)) {}

  // The channel's sender is not const-callable; copies of this object share the channel, not the handle.
  mutable runtime::UnboundedSender<OrderLogMessage> tx_;
  std::shared_ptr<detail::OrderLoggerProgress> progress_;
};

// Hands a copy of `orders` to the logger. An empty list sends nothing; a logger that has ended drops the
// batch without a word. Never waits.
void log_orders(const OrderLogSender& sender, std::string_view account_id, const std::vector<core::Order>& orders);

// Sends the stop message; a logger that has already ended is not an error.
void stop_order_logger(const OrderLogSender& sender);

// Where the logger's lines go: each call is one whole line without its newline. Standard error by default,
// whatever the debug switch says, and never the debug log file.
using OrderLogLineSink = std::function<void(std::string_view line)>;

// Starts the "order-logger" thread on `db_path` (the parent folder and the file are created when missing) and
// waits for its setup, which can take up to the 5-second busy timeout when another connection holds the file:
// call it from the blocking pool. The thread is detached; it ends on the stop message or when every sender
// is gone, after writing what was queued. A failed setup is written as "[order-logger] thread error: {}" and
// returned ("Failed to open orders DB: …"); a thread that cannot be started gives
// "Failed to spawn order-logger thread: {}".
runtime::Result<OrderLogSender, std::string> start_order_logger(std::filesystem::path db_path,
                                                                OrderLogLineSink sink = {});

// For the process's exit path, which ends the process without stopping the loggers: waits until every
// running logger has written what was queued when the call began, at most `timeout`. True when all caught up.
bool drain_order_loggers(std::chrono::milliseconds timeout);

// Adds the drain above to the desktop's exit hooks, with a limit inside the exit path's own.
void add_order_log_exit_hook(Desktop& desktop);

// Loggers started and not yet ended, in this process.
std::size_t running_order_logger_count();

}  // namespace orvane::app
