/*
 * Holds what belongs to the current broker connection behind one mutex, so that connects,
 * disconnects and the stream loop see it change in whole steps. begin_connection and request_stop
 * each raise the generation, and work carrying an older number learns through is_current or
 * broker_of that it has been outlived. A connect goes from its turn through begin_connection,
 * store_broker and mark_connected to the order log and stream task; a disconnect takes these
 * pieces out again.
 */
#include "app/state/broker_link.hpp"

#include <cassert>
#include <utility>

#include "core/state/broker.hpp"

namespace orvane::app {

// The lock of every operation. A debug build checks that no operation runs inside another on the same
// thread, which is all it takes for this lock to stay the innermost one.
class BrokerLink::Held {
 public:
  explicit Held(const BrokerLink& link) : lock_(link.mutex_) {
#ifndef NDEBUG
    assert(!inside_ && "a BrokerLink operation ran inside another");
    inside_ = true;
#endif
  }
  ~Held() {
#ifndef NDEBUG
    inside_ = false;
#endif
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
#ifndef NDEBUG
  static thread_local bool inside_;
#endif
  std::lock_guard<std::mutex> lock_;
};

#ifndef NDEBUG
thread_local bool BrokerLink::Held::inside_ = false;
#endif

std::shared_ptr<core::Broker> BrokerLink::broker_client() const {
  Held held(*this);
  return members_.broker_client;
}

bool BrokerLink::broker_connected() const {
  Held held(*this);
  return members_.broker_connected;
}

runtime::WatchReceiver<bool> BrokerLink::connected_changes() const {
  Held held(*this);
  return connected_tx_.subscribe();
}

// The caller must already hold the lock, since one thread cannot take this mutex twice. Receivers
// are told only of a change: a second `false` in a row sends nothing.
void BrokerLink::set_connected(bool connected) {
  const bool changed = members_.broker_connected != connected;
  members_.broker_connected = connected;
  // The watch's own lock is taken inside this one and never the other way round; its wake-ups only post.
  if (changed) connected_tx_.send(connected);
}

// A loop's own signal outlasts the shared flag: mark_connected clears the flag for the next
// connection, and an older loop still running then stops by its own signal alone.
bool BrokerLink::stop_seen(const StreamLoopStop& loop) const {
  if (loop.raised()) return true;
  Held held(*this);
  return members_.broker_stop_requested;
}

bool BrokerLink::holds_connection() const {
  Held held(*this);
  return members_.broker_client != nullptr || members_.broker_stream_task.has_value();
}

ConnectionGeneration BrokerLink::generation() const {
  Held held(*this);
  return members_.generation;
}

bool BrokerLink::is_current(ConnectionGeneration generation) const {
  Held held(*this);
  return members_.generation == generation;
}

// Comparing and reading under one lock ties the broker to that generation; null means an outdated
// number or no broker stored.
std::shared_ptr<core::Broker> BrokerLink::broker_of(ConnectionGeneration generation) const {
  Held held(*this);
  if (members_.generation != generation) return nullptr;
  return members_.broker_client;
}

BrokerLink::Status BrokerLink::status() const {
  Held held(*this);
  const auto& m = members_;
  return Status{m.broker_connected,
                m.broker_stop_requested,
                m.broker_client,
                m.broker_stream_task.has_value(),
                m.broker_stream_task && m.broker_stream_task->is_finished(),
                m.order_log_tx.has_value(),
                m.broker_tunnel_handle.has_value()};
}

bool BrokerLink::connect_running() const {
  Held held(*this);
  return members_.running_connect.has_value();
}

ConnectTurn BrokerLink::take_connect_turn() {
  Held held(*this);
  ConnectTurn turn;
  // Asked before the connected flag: a connect marks itself connected while its order log and
  // refresh are still to come, and a caller arriving then must wait for the outcome.
  if (members_.running_connect) {
    turn.kind = ConnectTurn::Kind::join;
    turn.outcome = members_.running_connect->second;
    return turn;
  }
  if (members_.broker_connected) {
    turn.kind = ConnectTurn::Kind::connected;
    return turn;
  }
  auto [tell, outcome] = runtime::watch_channel(std::optional<ConnectOutcome>());
  turn.ticket = ++members_.connect_tickets;
  turn.tell = std::move(tell);
  members_.running_connect.emplace(turn.ticket, std::move(outcome));
  return turn;
}

// The ticket guards a successor: if connect 4 was abandoned and connect 5 is running, the late end
// of 4 matches nothing and 5 keeps its turn.
void BrokerLink::end_connect_turn(std::uint64_t ticket) {
  Held held(*this);
  if (members_.running_connect && members_.running_connect->first == ticket) members_.running_connect.reset();
}

// Callers that already joined keep their receivers and still hear from the abandoned connect; only
// later callers start afresh.
void BrokerLink::abandon_connect_turn() {
  Held held(*this);
  members_.running_connect.reset();
}

// Each replaced value leaves the lock's scope before it is destroyed: the last reference to a broker or a
// join handle may take its time going.

ConnectAttempt BrokerLink::begin_connection() {
  auto [overtaken_tx, overtaken_rx] = runtime::watch_channel(false);
  std::optional<StopSender> earlier(std::move(overtaken_tx));
  ConnectionGeneration generation = 0;
  {
    Held held(*this);
    generation = ++members_.generation;
    members_.connect_overtaken.swap(earlier);
  }
  // Connects never overlap, so this is only a leftover; dropping it raises it all the same.
  if (earlier) earlier->send(true);
  return ConnectAttempt{generation, std::move(overtaken_rx)};
}

void BrokerLink::replace_tunnel(StopSender tunnel) {
  std::optional<StopSender> earlier;
  {
    Held held(*this);
    earlier = std::exchange(members_.broker_tunnel_handle, std::move(tunnel));
  }
  if (earlier) earlier->send(true);
}

void BrokerLink::store_broker(std::shared_ptr<core::Broker> broker) {
  Held held(*this);
  members_.broker_client.swap(broker);
}

void BrokerLink::mark_connected(StreamLoopStop loop) {
  Held held(*this);
  members_.stream_stop = std::move(loop);
  set_connected(true);
  // While this flag is set, lose_connection answers false, so a request left from the last
  // disconnect must go before the new loop runs.
  members_.broker_stop_requested = false;
}

void BrokerLink::store_order_log(std::optional<OrderLogSender> sender) {
  Held held(*this);
  members_.order_log_tx.swap(sender);
}

void BrokerLink::store_stream_task(TaskHandle task) {
  std::optional<TaskHandle> earlier(std::move(task));
  Held held(*this);
  members_.broker_stream_task.swap(earlier);
}

// Queued under the lock, so stop_order_log cannot take the sender away in between; with no order
// log the orders are dropped.
void BrokerLink::log_orders(std::string_view account_id, const std::vector<core::Order>& orders) const {
  Held held(*this);
  if (members_.order_log_tx) app::log_orders(*members_.order_log_tx, account_id, orders);
}

bool BrokerLink::log_orders(ConnectionGeneration generation, std::string_view account_id,
                            const std::vector<core::Order>& orders) const {
  Held held(*this);
  if (members_.generation != generation) return false;
  if (members_.order_log_tx) app::log_orders(*members_.order_log_tx, account_id, orders);
  return true;
}

// The generation rises before the signal is sent, so a connect woken by it already finds itself
// outdated. A second call in a row has no signals left to send but still raises the number: 5
// becomes 6, then 7.
void BrokerLink::request_stop() {
  std::optional<StopSender> connect;
  {
    Held held(*this);
    ++members_.generation;
    connect = std::exchange(members_.connect_overtaken, std::nullopt);
    if (members_.stream_stop) members_.stream_stop->raise();
    members_.stream_stop.reset();
    members_.broker_stop_requested = true;
  }
  if (connect) connect->send(true);
}

void BrokerLink::mark_disconnected() {
  Held held(*this);
  set_connected(false);
}

void BrokerLink::drop_broker() {
  std::shared_ptr<core::Broker> dropped;
  Held held(*this);
  members_.broker_client.swap(dropped);
}

std::optional<TaskHandle> BrokerLink::take_stream_task() {
  Held held(*this);
  return std::exchange(members_.broker_stream_task, std::nullopt);
}

void BrokerLink::stop_order_log() {
  std::optional<OrderLogSender> sender;
  {
    Held held(*this);
    // With the sender taken out first, no later log_orders call can queue an order behind the
    // stop.
    sender = std::exchange(members_.order_log_tx, std::nullopt);
  }
  if (sender) stop_order_logger(*sender);
}

void BrokerLink::stop_tunnel() {
  std::optional<StopSender> tunnel;
  {
    Held held(*this);
    tunnel = std::exchange(members_.broker_tunnel_handle, std::nullopt);
  }
  if (tunnel) tunnel->send(true);
}

// True tells the loop that the connection was lost rather than ended on request. A loop whose own
// stop was raised must not mark a newer connection as disconnected.
bool BrokerLink::lose_connection(const StreamLoopStop& loop) {
  Held held(*this);
  if (members_.broker_stop_requested || loop.raised()) return false;
  set_connected(false);
  return true;
}

}  // namespace orvane::app
