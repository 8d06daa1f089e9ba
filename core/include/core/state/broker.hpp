#pragma once
// The one shape of a broker: the DXtrade and IBKR clients implement Broker and BrokerStream, and everything
// above them sees only these.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/state/app_state.hpp"
#include "core/state/broker_event.hpp"
#include "core/state/core_error.hpp"
#include "core/state/order_request.hpp"
#include "core/state/records.hpp"
#include "runtime/result.hpp"
#include "runtime/unbounded_channel.hpp"

namespace orvane::core {

template <class T>
using BrokerResult = runtime::Result<T, CoreError>;

// Shared by the trading commands and every broker job in flight, so every operation may run on several
// blocking-pool threads at once, and disconnect may run while others are still running. Implementations
// guard their mutable parts (cookies, the current account, the client connection) with their own locks,
// held only while reading or writing them. After disconnect, an operation answers a CoreError or still
// works; it never blocks for ever and never crashes. No operation throws.
class Broker {
 public:
  virtual ~Broker() = default;

  // Answers the broker's confirmation text.
  virtual BrokerResult<std::string> place_order(const OrderRequest& order) = 0;
  virtual BrokerResult<std::string> cancel_order(std::string_view account_id, std::string_view order_chain_id) = 0;
  virtual BrokerResult<std::string> close_position(std::string_view position_code, std::string_view symbol) = 0;
  virtual BrokerResult<std::vector<SymbolMatch>> search_symbols(std::string_view query) = 0;
  virtual BrokerResult<Instrument> get_instrument_info(std::string_view symbol) = 0;
  virtual BrokerResult<void> switch_account(std::string_view account_id) = 0;
  virtual BrokerResult<void> subscribe_quotes(const std::vector<std::string>& symbols) = 0;
  virtual BrokerResult<void> subscribe_depth(const std::vector<std::string>& start,
                                             const std::vector<std::string>& stop) = 0;
  virtual BrokerResult<void> subscribe_time_and_sales(const std::vector<std::string>& start,
                                                      const std::vector<std::string>& stop) = 0;
  // A client whose positions and orders arrive only through its event stream answers empty lists.
  virtual BrokerResult<std::vector<Position>> get_positions() = 0;
  virtual BrokerResult<std::vector<Order>> get_orders() = 0;
  // The orders the trader was last shown working on this account before this connection, handed to it once it
  // is up. A client whose get_orders lists the account's working orders ends, in its next list, those of them
  // that it no longer lists; others need not keep them.
  virtual void orders_shown_before(const std::vector<Order>& orders) { (void)orders; }
  // The account get_positions and get_orders answer for, when the client keeps one of its own (the account its
  // session is on): the lists belong to it, whatever account the snapshot shows at that moment. None: they
  // answer for the snapshot's current account.
  virtual std::optional<std::string> current_account_id() const { return std::nullopt; }
  // Whether subscribe_depth and subscribe_time_and_sales bring the symbol's depth and prints on the stream; a
  // client without them answers those calls without effect.
  virtual bool streams_market_data() const { return false; }
  // "dxtrade" or "ibkr"; nothing decides on it.
  virtual std::string name() const = 0;
  // Epoch milliseconds; the orders found arrive later as Orders events.
  virtual BrokerResult<void> request_order_history(std::int64_t from_ms, std::int64_t to_ms) = 0;
  // A client without short locates answers CoreError::Http. Progress arrives as ShortLocateUpdate events.
  virtual BrokerResult<void> request_short_locate(std::string_view symbol, std::int64_t quantity,
                                                  std::string_view destination) = 0;
  virtual BrokerResult<void> accept_short_locate(std::string_view locate_id) = 0;
  virtual BrokerResult<void> decline_short_locate(std::string_view locate_id) = 0;
  // Ends the connection and tells the broker's threads to stop. Cannot fail.
  virtual void disconnect() = 0;
};

// The thread a stream started, owned by whoever ends the stream. Ending the handle (stop_and_join, a move over
// it, or its destruction) raises the thread's stop and waits for the thread: each broker's thread sees its stop
// within its own bound (one read or one poll step), so a connection's thread, with its TLS state, never outlives
// the stream's owner, let alone runs into the process's exit cleanup. A handle with no thread does nothing.
class StreamThread {
 public:
  StreamThread() = default;
  // `stop` tells the thread to end soon; it may be called more than once, and from any thread.
  StreamThread(std::thread thread, std::function<void()> stop) : thread_(std::move(thread)), stop_(std::move(stop)) {}
  StreamThread(StreamThread&&) noexcept = default;
  StreamThread& operator=(StreamThread&& other) noexcept {
    if (this != &other) {
      stop_and_join();
      thread_ = std::move(other.thread_);
      stop_ = std::move(other.stop_);
    }
    return *this;
  }
  ~StreamThread() { stop_and_join(); }

  bool joinable() const { return thread_.joinable(); }
  void stop() {
    if (thread_.joinable() && stop_) stop_();
  }
  // Waits without asking the thread to stop: for a thread about to end by itself.
  void join() {
    if (!thread_.joinable()) return;
    // The thread itself cannot wait for its own end; it is let go instead, and ends as it returns.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
      return;
    }
    thread_.join();
  }
  void stop_and_join() {
    stop();
    join();
  }

 private:
  std::thread thread_;
  std::function<void()> stop_;
};

// Why a stream's thread gave up on its connection, when it knows better than "the server closed the
// connection" (a server that stopped answering still holds its socket open). Set by the broker's thread before
// it drops its sender; read by the stream loop once the channel has closed.
class StreamEnd {
 public:
  void set(std::string why) {
    std::lock_guard lock(mutex_);
    why_ = std::move(why);
  }
  std::optional<std::string> why() const {
    std::lock_guard lock(mutex_);
    return why_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> why_;
};

struct BrokerStreamStart {
  // Closed once every sender (the broker's threads hold them) is gone; no closing event is sent.
  runtime::UnboundedReceiver<BrokerEvent> events;
  StreamThread thread;
  // Null, or empty, when the broker has no reason of its own to give.
  std::shared_ptr<StreamEnd> end = nullptr;
};

// Handed out once per connection and started once, by the broker stream loop; movable between threads.
class BrokerStream {
 public:
  virtual ~BrokerStream() = default;
  // Creates the unbounded event channel, starts the broker's threads with its sending end and answers the
  // receiving end. Call once: the stream is spent afterwards.
  virtual BrokerResult<BrokerStreamStart> start() = 0;
};

// What a broker connect answers.
struct BrokerConnection {
  AppState initial_state;
  std::shared_ptr<Broker> broker;
  std::unique_ptr<BrokerStream> stream;
};

}  // namespace orvane::core
