/*
 * Stands in for a broker connection: it records the calls made to it, answers them from values the
 * test sets, and feeds the events the test pushes into a channel. Most operations pass through
 * enter, which logs the call, blocks while the operation is held, then picks a scripted failure or
 * lets the stored answer through. One mutex guards the script, the call log and the stream state,
 * and a condition variable wakes held calls on release or disconnect. Events pushed before the
 * stream starts are kept and delivered first.
 */
#include "testkit/fake_broker.hpp"

#include <fmt/format.h>

namespace orvane::testkit {
namespace {

std::string arg(std::string_view text) { return std::string(text); }
std::string arg(double v) { return fmt::format("{}", v); }
std::string arg(std::int64_t v) { return fmt::format("{}", v); }
// An empty optional is logged as "none", so an argument left out still takes its place in the
// list.
template <class T>
std::string arg(const std::optional<T>& v) {
  return v ? arg(*v) : std::string("none");
}
// A whole list becomes one logged argument, for example "[A,B]".
std::string arg(const std::vector<std::string>& list) { return fmt::format("[{}]", fmt::join(list, ",")); }

}  // namespace

// The stream of one connection: it shares the broker's state, so the test keeps pushing through the broker.
class FakeBroker::Stream : public core::BrokerStream {
 public:
  explicit Stream(std::shared_ptr<FakeBroker> broker) : broker_(std::move(broker)) {}
  // A stream can be started once. The flag is set before the broker is asked, so a failed start
  // uses the stream up too and another attempt needs a new one from stream().
  core::BrokerResult<core::BrokerStreamStart> start() override {
    if (started_) return runtime::unexpected(core::CoreError::config("stream already started"));
    started_ = true;
    return broker_->start_stream();
  }

 private:
  std::shared_ptr<FakeBroker> broker_;
  bool started_ = false;
};

const char* FakeBroker::name_of(Op op) {
  switch (op) {
    case Op::PlaceOrder: return "place_order";
    case Op::CancelOrder: return "cancel_order";
    case Op::ClosePosition: return "close_position";
    case Op::SearchSymbols: return "search_symbols";
    case Op::GetInstrumentInfo: return "get_instrument_info";
    case Op::SwitchAccount: return "switch_account";
    case Op::SubscribeQuotes: return "subscribe_quotes";
    case Op::SubscribeDepth: return "subscribe_depth";
    case Op::SubscribeTimeAndSales: return "subscribe_time_and_sales";
    case Op::GetPositions: return "get_positions";
    case Op::GetOrders: return "get_orders";
    case Op::Name: return "name";
    case Op::RequestOrderHistory: return "request_order_history";
    case Op::RequestShortLocate: return "request_short_locate";
    case Op::AcceptShortLocate: return "accept_short_locate";
    case Op::DeclineShortLocate: return "decline_short_locate";
    case Op::Disconnect: return "disconnect";
  }
  // Reached only by a value outside the enumerators; leaving out a default case lets the compiler
  // warn when a new operation has no name.
  return "?";
}

FakeBroker::~FakeBroker() = default;

// A standing failure: it answers each later call of the operation until succeed() clears it, and a
// second fail() replaces the error.
void FakeBroker::fail(Op op, core::CoreError error) {
  std::lock_guard lock(mutex_);
  failing_.insert_or_assign(op, std::move(error));
}

// Queues a failure for one call. Two queued errors fail the next two calls in that order, and
// after that a standing failure applies again, if there is one.
void FakeBroker::fail_next(Op op, core::CoreError error) {
  std::lock_guard lock(mutex_);
  fail_next_[op].push_back(std::move(error));
}

// Drops both the standing failure and those still queued. A hold is separate and stays in place.
void FakeBroker::succeed(Op op) {
  std::lock_guard lock(mutex_);
  failing_.erase(op);
  fail_next_.erase(op);
}

// Read only by text_answer, so it matters for placing and cancelling orders and closing positions;
// other operations ignore it.
void FakeBroker::set_confirmation(Op op, std::string text) {
  std::lock_guard lock(mutex_);
  confirmations_.insert_or_assign(op, std::move(text));
}

void FakeBroker::set_positions(std::vector<core::Position> positions) {
  std::lock_guard lock(mutex_);
  positions_ = std::move(positions);
}

void FakeBroker::set_orders(std::vector<core::Order> orders) {
  std::lock_guard lock(mutex_);
  orders_ = std::move(orders);
}

void FakeBroker::set_search_results(std::vector<core::SymbolMatch> matches) {
  std::lock_guard lock(mutex_);
  matches_ = std::move(matches);
}

void FakeBroker::set_instrument(core::Instrument instrument) {
  std::lock_guard lock(mutex_);
  instrument_ = std::move(instrument);
}

void FakeBroker::set_name(std::string name) {
  std::lock_guard lock(mutex_);
  name_ = std::move(name);
}

// Later calls of the operation block inside enter until release() or disconnect(). Once the broker
// is disconnected, this kind of hold no longer blocks.
void FakeBroker::hold(Op op) {
  std::lock_guard lock(mutex_);
  held_[op] = true;
}

// Sets both flags, so disconnect() doesn't free the call and only release() does. It suits a test
// of a call that outlasts its connection.
void FakeBroker::hold_past_disconnect(Op op) {
  std::lock_guard lock(mutex_);
  held_[op] = true;
  held_past_disconnect_[op] = true;
}

void FakeBroker::release(Op op) {
  {
    std::lock_guard lock(mutex_);
    held_[op] = false;
    held_past_disconnect_[op] = false;
  }
  // Notified after the mutex is free, so a woken call can take it at once. All waiters wake
  // because calls of different operations share the one condition variable.
  released_.notify_all();
}

std::vector<FakeBroker::Call> FakeBroker::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// Keeps the order in which the calls arrived.
std::vector<FakeBroker::Call> FakeBroker::calls_of(Op op) const {
  std::lock_guard lock(mutex_);
  std::vector<Call> out;
  for (const auto& c : calls_) {
    if (c.op == op) out.push_back(c);
  }
  return out;
}

std::size_t FakeBroker::count(Op op) const { return calls_of(op).size(); }

bool FakeBroker::disconnected() const {
  std::lock_guard lock(mutex_);
  return disconnected_;
}

// shared_from_this needs the broker to be owned by a shared_ptr already. The stream then keeps the
// broker alive.
std::unique_ptr<core::BrokerStream> FakeBroker::stream() { return std::make_unique<Stream>(shared_from_this()); }

core::BrokerConnection FakeBroker::connection(core::AppState initial) {
  return core::BrokerConnection{std::move(initial), shared_from_this(), stream()};
}

// Fails one start only: start_stream consumes the error. Events pushed so far stay queued for the
// next start.
void FakeBroker::fail_stream_start(core::CoreError error) {
  std::lock_guard lock(mutex_);
  stream_start_error_ = std::move(error);
}

bool FakeBroker::stream_started() const {
  std::lock_guard lock(mutex_);
  return stream_started_;
}

// False after the stream is closed, true when the event is queued before the start, and otherwise
// whether the channel accepted it.
bool FakeBroker::push(core::BrokerEvent event) {
  std::lock_guard lock(mutex_);
  if (stream_closed_) return false;
  if (!stream_started_) {
    pending_events_.push_back(std::move(event));
    return true;
  }
  return sender_.send(std::move(event)).has_value();
}

void FakeBroker::close_stream() {
  // Declared before the lock so that it is destroyed after it: the sender goes away once the mutex
  // is free, and no channel code run by its destruction holds up the broker.
  runtime::UnboundedSender<core::BrokerEvent> dropped;
  std::lock_guard lock(mutex_);
  stream_closed_ = true;
  dropped = std::move(sender_);
}

core::BrokerResult<core::BrokerStreamStart> FakeBroker::start_stream() {
  std::lock_guard lock(mutex_);
  if (stream_start_error_) {
    auto error = std::move(*stream_start_error_);
    stream_start_error_.reset();
    return runtime::unexpected(std::move(error));
  }
  auto [sender, receiver] = runtime::unbounded_channel<core::BrokerEvent>();
  // The backlog goes in under the mutex before sender_ is set, so a concurrent push can't overtake
  // it. Events A and B pushed before the start arrive ahead of a later C.
  for (auto& event : pending_events_) (void)sender.send(std::move(event));
  pending_events_.clear();
  stream_started_ = true;
  // A stream closed before it started delivers what was pushed and ends at once.
  if (!stream_closed_) sender_ = std::move(sender);
  return core::BrokerStreamStart{std::move(receiver), core::StreamThread()};
}

std::optional<core::CoreError> FakeBroker::enter(Op op, std::vector<std::string> args) {
  std::unique_lock lock(mutex_);
  // Logged before the wait, so a test can see that a held call has arrived.
  calls_.push_back(Call{op, std::move(args)});
  // With hold(), either release or disconnect ends the wait; with hold_past_disconnect(),
  // disconnected_ alone isn't enough. A call freed by disconnect goes on to its scripted answer
  // like any other.
  released_.wait(lock, [&] { return !held_[op] || (disconnected_ && !held_past_disconnect_[op]); });
  // Looked up after the wait, so a failure set while the call was held still applies. Queued
  // errors go before the standing one.
  if (auto next = fail_next_.find(op); next != fail_next_.end() && !next->second.empty()) {
    auto error = std::move(next->second.front());
    next->second.erase(next->second.begin());
    return error;
  }
  if (auto standing = failing_.find(op); standing != failing_.end()) return standing->second;
  return std::nullopt;
}

core::BrokerResult<void> FakeBroker::void_answer(Op op, std::vector<std::string> args) {
  if (auto error = enter(op, std::move(args))) return runtime::unexpected(std::move(*error));
  return {};
}

core::BrokerResult<std::string> FakeBroker::text_answer(Op op, std::vector<std::string> args) {
  if (auto error = enter(op, std::move(args))) return runtime::unexpected(std::move(*error));
  // enter has released the mutex by now, so it's taken again; a confirmation set during a hold is
  // therefore the one returned.
  std::lock_guard lock(mutex_);
  auto text = confirmations_.find(op);
  return text != confirmations_.end() ? text->second : std::string("ok");
}

core::BrokerResult<std::string> FakeBroker::place_order(const core::OrderRequest& order) {
  // Tests read these by position: symbol is argument 0 and instrument_id argument 8.
  return text_answer(Op::PlaceOrder,
                     {arg(order.symbol), arg(order.side), arg(order.order_type), arg(order.quantity), arg(order.price),
                      arg(order.stop_price), arg(order.tif), arg(order.position_effect), arg(order.instrument_id)});
}

core::BrokerResult<std::string> FakeBroker::cancel_order(std::string_view account_id,
                                                         std::string_view order_chain_id) {
  return text_answer(Op::CancelOrder, {arg(account_id), arg(order_chain_id)});
}

core::BrokerResult<std::string> FakeBroker::close_position(std::string_view position_code, std::string_view symbol) {
  return text_answer(Op::ClosePosition, {arg(position_code), arg(symbol)});
}

core::BrokerResult<std::vector<core::SymbolMatch>> FakeBroker::search_symbols(std::string_view query) {
  if (auto error = enter(Op::SearchSymbols, {arg(query)})) return runtime::unexpected(std::move(*error));
  std::lock_guard lock(mutex_);
  return matches_;
}

core::BrokerResult<core::Instrument> FakeBroker::get_instrument_info(std::string_view symbol) {
  if (auto error = enter(Op::GetInstrumentInfo, {arg(symbol)})) return runtime::unexpected(std::move(*error));
  std::lock_guard lock(mutex_);
  return instrument_;
}

core::BrokerResult<void> FakeBroker::switch_account(std::string_view account_id) {
  return void_answer(Op::SwitchAccount, {arg(account_id)});
}

core::BrokerResult<void> FakeBroker::subscribe_quotes(const std::vector<std::string>& symbols) {
  return void_answer(Op::SubscribeQuotes, {arg(symbols)});
}

core::BrokerResult<void> FakeBroker::subscribe_depth(const std::vector<std::string>& start,
                                                     const std::vector<std::string>& stop) {
  // Two arguments, one per list, so the symbols to start and to stop stay apart in the log.
  return void_answer(Op::SubscribeDepth, {arg(start), arg(stop)});
}

core::BrokerResult<void> FakeBroker::subscribe_time_and_sales(const std::vector<std::string>& start,
                                                              const std::vector<std::string>& stop) {
  return void_answer(Op::SubscribeTimeAndSales, {arg(start), arg(stop)});
}

core::BrokerResult<std::vector<core::Position>> FakeBroker::get_positions() {
  if (auto error = enter(Op::GetPositions, {})) return runtime::unexpected(std::move(*error));
  std::lock_guard lock(mutex_);
  return positions_;
}

core::BrokerResult<std::vector<core::Order>> FakeBroker::get_orders() {
  if (auto error = enter(Op::GetOrders, {})) return runtime::unexpected(std::move(*error));
  std::lock_guard lock(mutex_);
  return orders_;
}

void FakeBroker::set_streams_market_data(bool streams) {
  std::lock_guard lock(mutex_);
  streams_market_data_ = streams;
}

bool FakeBroker::streams_market_data() const {
  std::lock_guard lock(mutex_);
  return streams_market_data_;
}

// Logs the call but doesn't go through enter, so holds and scripted failures have no effect on it.
std::string FakeBroker::name() const {
  std::lock_guard lock(mutex_);
  calls_.push_back(Call{Op::Name, {}});
  return name_;
}

core::BrokerResult<void> FakeBroker::request_order_history(std::int64_t from_ms, std::int64_t to_ms) {
  return void_answer(Op::RequestOrderHistory, {arg(from_ms), arg(to_ms)});
}

core::BrokerResult<void> FakeBroker::request_short_locate(std::string_view symbol, std::int64_t quantity,
                                                          std::string_view destination) {
  return void_answer(Op::RequestShortLocate, {arg(symbol), arg(quantity), arg(destination)});
}

core::BrokerResult<void> FakeBroker::accept_short_locate(std::string_view locate_id) {
  return void_answer(Op::AcceptShortLocate, {arg(locate_id)});
}

core::BrokerResult<void> FakeBroker::decline_short_locate(std::string_view locate_id) {
  return void_answer(Op::DeclineShortLocate, {arg(locate_id)});
}

void FakeBroker::disconnect() {
  // Outlives the inner block, so the sender is destroyed after the mutex is released, as in
  // close_stream.
  runtime::UnboundedSender<core::BrokerEvent> dropped;
  {
    std::lock_guard lock(mutex_);
    calls_.push_back(Call{Op::Disconnect, {}});
    // Set under the mutex before the notify below, so a held call that wakes sees it. Nothing here
    // sets it back.
    disconnected_ = true;
    stream_closed_ = true;
    dropped = std::move(sender_);
  }
  released_.notify_all();
}

}  // namespace orvane::testkit
