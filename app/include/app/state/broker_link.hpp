#pragma once
// The one broker connection: its broker, the stream loop's job and stop, the order log's sender, the broker
// tunnel's stop signal and the connected and stop-requested flags, behind one lock.
//
// The lock is a plain mutex held only inside the operations below, none of which waits, calls a broker or
// takes another lock: it is always the innermost lock, so any path may call these operations while it holds
// a lock of its own, and nothing can be kept waiting behind a broker's network call or the stream loop's
// end. Whatever an operation takes out (the broker for its disconnect job, the stream loop's handle to wait
// for) is waited on by the caller after the lock is gone, so other commands answer meanwhile.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/trading/order_logger.hpp"
#include "core/state/records.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/join_handle.hpp"
#include "runtime/result.hpp"
#include "runtime/watch.hpp"

namespace orvane::core {
class Broker;
}

namespace orvane::app {

// The handle of a task or blocking job whose result nobody reads.
using TaskHandle = runtime::JoinHandle<void>;
// A one-value stop signal: its receivers start from false; a stop sends true and drops the sender.
using StopSender = runtime::WatchSender<bool>;

// Ends one connection's stream loop. The stop-requested flag alone cannot: the next connect clears it again,
// and a loop that was still finishing its last event would then go on feeding the old broker's events into
// the new connection's snapshot. Copies share one flag; it is only ever raised.
class StreamLoopStop {
 public:
  StreamLoopStop() : raised_(std::make_shared<std::atomic<bool>>(false)) {}
  void raise() const { raised_->store(true); }
  bool raised() const { return raised_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> raised_;
};

// Which connection something belongs to. Every connect begins a new generation and every disconnect ends the
// current one, so a refresh, a switch or a connect that outlives its connection can tell, and writes nothing
// into the next one.
using ConnectionGeneration = std::uint64_t;

// A connect in progress: its generation, and a signal raised once a disconnect (or a later connect) has
// overtaken it.
struct ConnectAttempt {
  ConnectionGeneration generation = 0;
  runtime::WatchReceiver<bool> overtaken;
};

// What connect_broker answers: null, or its error text.
using ConnectOutcome = runtime::Result<void, std::string>;
// Carries one connect's outcome to the calls that joined it; nullopt until it is told.
using ConnectOutcomeSender = runtime::WatchSender<std::optional<ConnectOutcome>>;
using ConnectOutcomeReceiver = runtime::WatchReceiver<std::optional<ConnectOutcome>>;

// What a connect_broker finds as it arrives. A second login would end the first (DXtrade logs in again and the
// pages lose their lists meanwhile; IBKR takes the next client id, and the orders placed so far become another
// client's), so a call that finds a connect running waits for it and answers its outcome, and one that finds a
// live connection leaves it as it is. Only a call that finds neither connects.
struct ConnectTurn {
  enum class Kind { lead, join, connected };
  Kind kind = Kind::lead;
  // lead: the turn's number, to end it with; and the sender of its outcome, for the calls that join it.
  std::uint64_t ticket = 0;
  std::optional<ConnectOutcomeSender> tell;
  // join: the running connect's outcome, once told.
  std::optional<ConnectOutcomeReceiver> outcome;
};

class BrokerLink {
 public:
  // What the members hold, read at one instant.
  struct Status {
    bool broker_connected = false;
    bool broker_stop_requested = false;
    std::shared_ptr<core::Broker> broker_client;
    bool has_stream_task = false;
    bool stream_task_finished = false;
    bool has_order_log = false;
    bool has_tunnel = false;
  };

  BrokerLink() = default;
  BrokerLink(const BrokerLink&) = delete;
  BrokerLink& operator=(const BrokerLink&) = delete;

  // Held by connect_broker from start to end, so that two connects never overlap; a connect that a disconnect
  // overtook lets go of it at once, so the next connect need not wait for a broker that does not answer. The
  // outermost lock of the shared state; it guards none of the members.
  runtime::AsyncMutex<> connecting;
  // Held while connect_broker changes the members and tells the front end, and by disconnect_broker for its
  // whole teardown, so that the two never interleave; never held across a broker's connect or a refresh, which
  // a disconnect must be able to overtake. It guards none of the members.
  runtime::AsyncMutex<> lifecycle;

  // --- Reads.
  // A new reference to the connected broker; null: "Not connected".
  std::shared_ptr<core::Broker> broker_client() const;
  bool broker_connected() const;
  // Follows broker_connected: woken on every change of it, its value the flag as it now is. A new receiver
  // has seen the current value.
  runtime::WatchReceiver<bool> connected_changes() const;
  // The stream loop's check after every receive and timeout: its own stop raised, or a stop requested.
  bool stop_seen(const StreamLoopStop& loop) const;
  // A broker or a stream loop is stored, which a new connect must end first.
  bool holds_connection() const;
  ConnectionGeneration generation() const;
  bool is_current(ConnectionGeneration generation) const;
  // The broker of that connection; null once it has been replaced or ended, or when none is stored.
  std::shared_ptr<core::Broker> broker_of(ConnectionGeneration generation) const;
  Status status() const;

  // A connect_broker runs (from its call to its answer) and has not been overtaken by a disconnect.
  bool connect_running() const;

  // --- connect_broker's turn: taken first, ended with the answer.
  ConnectTurn take_connect_turn();
  // The leading call answers: a call that comes after it connects anew. Only the turn's own ticket ends it.
  void end_connect_turn(std::uint64_t ticket);
  // A disconnect: the connect running now is overtaken, and a connect_broker that comes next leads its own
  // rather than wait for it (the overtaken one still tells the calls that joined it).
  void abandon_connect_turn();

  // --- connect_broker, in this order.
  // A new generation: whatever belonged to the earlier one no longer writes into the members.
  ConnectAttempt begin_connection();
  // Stops a tunnel that an earlier connect left behind, then keeps this one's stop signal.
  void replace_tunnel(StopSender tunnel);
  void store_broker(std::shared_ptr<core::Broker> broker);
  // Connected, no stop requested, and `loop` the stop of the stream loop about to start.
  void mark_connected(StreamLoopStop loop);
  // Absent when the order log's database did not open.
  void store_order_log(std::optional<OrderLogSender> sender);
  void store_stream_task(TaskHandle task);

  // Hands an order list to the order log, when one is open.
  void log_orders(std::string_view account_id, const std::vector<core::Order>& orders) const;
  // The same, only while `generation` is current; false (nothing logged) once it has been replaced or ended.
  bool log_orders(ConnectionGeneration generation, std::string_view account_id,
                  const std::vector<core::Order>& orders) const;

  // --- disconnect_broker, in this order.
  // Ends the current generation, raises the running loop's stop and a connect's overtaken signal, and sets
  // the stop-requested flag.
  void request_stop();
  void mark_disconnected();
  void drop_broker();
  std::optional<TaskHandle> take_stream_task();
  // Sends the order logger its stop message, after which the logger ends once its queue is written.
  void stop_order_log();
  void stop_tunnel();

  // The stream loop's end that nobody asked for: clears the connected flag and answers true, unless a stop
  // was requested or `loop` was raised (a later connect raises it before it stores its own flags).
  bool lose_connection(const StreamLoopStop& loop);

 private:
  struct Members {
    ConnectionGeneration generation = 0;
    std::optional<StopSender> connect_overtaken;
    // The connect_broker that leads now: its ticket, and the outcome its joiners wait on.
    std::uint64_t connect_tickets = 0;
    std::optional<std::pair<std::uint64_t, ConnectOutcomeReceiver>> running_connect;
    bool broker_connected = false;
    bool broker_stop_requested = false;
    std::shared_ptr<core::Broker> broker_client;
    std::optional<StreamLoopStop> stream_stop;
    std::optional<TaskHandle> broker_stream_task;
    std::optional<OrderLogSender> order_log_tx;
    std::optional<StopSender> broker_tunnel_handle;
  };
  class Held;

  // Sets broker_connected and tells the watchers of a change; under the lock, so they see the changes in order.
  void set_connected(bool connected);

  mutable std::mutex mutex_;
  Members members_;
  runtime::WatchSender<bool> connected_tx_ = runtime::watch_channel(false).first;
};

}  // namespace orvane::app
