#pragma once
// A scriptable Broker and BrokerStream for the tests of the trading commands and the market-depth session.
//
//   auto broker = std::make_shared<testkit::FakeBroker>();
//   broker->fail(FakeBroker::Op::PlaceOrder, core::CoreError::http("503"));
//   core::BrokerConnection c = broker->connection(initial_state);   // broker + a fresh stream
//   ... code under test calls c.broker->place_order(order) and starts c.stream ...
//   broker->push(core::BrokerEvent::PriceUpdate{...});              // from the test thread
//   broker->close_stream();                                         // the receiver then reports Closed
//   EXPECT_EQ(broker->calls_of(FakeBroker::Op::PlaceOrder)[0].args[0], "AAPL");
//
// Every member is thread-safe: broker jobs call it from the blocking pool while the test scripts and
// inspects it. Wait for calls made on other threads with testkit::eventually.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/state/broker.hpp"

namespace orvane::testkit {

class FakeBroker : public core::Broker, public std::enable_shared_from_this<FakeBroker> {
 public:
  enum class Op {
    PlaceOrder,
    CancelOrder,
    ClosePosition,
    SearchSymbols,
    GetInstrumentInfo,
    SwitchAccount,
    SubscribeQuotes,
    SubscribeDepth,
    SubscribeTimeAndSales,
    GetPositions,
    GetOrders,
    Name,
    RequestOrderHistory,
    RequestShortLocate,
    AcceptShortLocate,
    DeclineShortLocate,
    Disconnect,
  };
  // The operation's own name: "place_order", "subscribe_depth", ...
  static const char* name_of(Op op);

  // One recorded call. Arguments in order, as text: numbers in their shortest form (100, 1.5), an absent
  // optional as "none", a list as "[A,B]".
  struct Call {
    Op op;
    std::vector<std::string> args;
    bool operator==(const Call&) const = default;
  };

  FakeBroker() = default;
  FakeBroker(const FakeBroker&) = delete;
  FakeBroker& operator=(const FakeBroker&) = delete;
  ~FakeBroker() override;

  // --- Answers. Without a script: confirmations "ok", empty lists, an empty Instrument, success.
  // Every later call of `op` answers `error`, until succeed(op).
  void fail(Op op, core::CoreError error);
  // Only the next call of `op` answers `error` (queued before a standing fail()).
  void fail_next(Op op, core::CoreError error);
  void succeed(Op op);
  // The success text of place_order, cancel_order or close_position.
  void set_confirmation(Op op, std::string text);
  void set_positions(std::vector<core::Position> positions);
  void set_orders(std::vector<core::Order> orders);
  void set_search_results(std::vector<core::SymbolMatch> matches);
  void set_instrument(core::Instrument instrument);
  void set_name(std::string name);
  // Whether its depth and time-and-sales subscriptions stream anything (as DXtrade's do); yes unless told.
  void set_streams_market_data(bool streams);

  // Calls of `op` block until release(op) or disconnect(), to keep a broker job in flight.
  void hold(Op op);
  // Calls of `op` block until release(op) alone: a call that outlives its connection.
  void hold_past_disconnect(Op op);
  void release(Op op);

  // --- What was called, in call order.
  std::vector<Call> calls() const;
  std::vector<Call> calls_of(Op op) const;
  std::size_t count(Op op) const;
  bool disconnected() const;

  // --- The event stream.
  // A stream bound to this broker; start() on it may be called once (a second start answers an error).
  // Each new stream replaces the previous one's channel when started.
  std::unique_ptr<core::BrokerStream> stream();
  // This broker (it must be owned by a shared_ptr) with a new stream and the given first snapshot.
  core::BrokerConnection connection(core::AppState initial = {});
  // The next start() answers `error` instead of a channel.
  void fail_stream_start(core::CoreError error);
  bool stream_started() const;
  // Sends one event. Before start() the event waits and is delivered first thing at start. False when the
  // stream was closed or its receiver is gone.
  bool push(core::BrokerEvent event);
  // Drops the sending end: the receiver reports the channel closed once it has taken what is buffered.
  // disconnect() does the same, as the real clients' threads end when disconnected.
  void close_stream();

  // --- core::Broker
  // Recorded as the order's fields in declaration order.
  core::BrokerResult<std::string> place_order(const core::OrderRequest& order) override;
  core::BrokerResult<std::string> cancel_order(std::string_view account_id, std::string_view order_chain_id) override;
  core::BrokerResult<std::string> close_position(std::string_view position_code, std::string_view symbol) override;
  core::BrokerResult<std::vector<core::SymbolMatch>> search_symbols(std::string_view query) override;
  core::BrokerResult<core::Instrument> get_instrument_info(std::string_view symbol) override;
  core::BrokerResult<void> switch_account(std::string_view account_id) override;
  core::BrokerResult<void> subscribe_quotes(const std::vector<std::string>& symbols) override;
  core::BrokerResult<void> subscribe_depth(const std::vector<std::string>& start,
                                           const std::vector<std::string>& stop) override;
  core::BrokerResult<void> subscribe_time_and_sales(const std::vector<std::string>& start,
                                                    const std::vector<std::string>& stop) override;
  core::BrokerResult<std::vector<core::Position>> get_positions() override;
  core::BrokerResult<std::vector<core::Order>> get_orders() override;
  bool streams_market_data() const override;
  std::string name() const override;
  core::BrokerResult<void> request_order_history(std::int64_t from_ms, std::int64_t to_ms) override;
  core::BrokerResult<void> request_short_locate(std::string_view symbol, std::int64_t quantity,
                                                std::string_view destination) override;
  core::BrokerResult<void> accept_short_locate(std::string_view locate_id) override;
  core::BrokerResult<void> decline_short_locate(std::string_view locate_id) override;
  void disconnect() override;

 private:
  class Stream;
  friend class Stream;

  // Records the call, waits while `op` is held, and answers the scripted error if there is one.
  std::optional<core::CoreError> enter(Op op, std::vector<std::string> args);
  core::BrokerResult<void> void_answer(Op op, std::vector<std::string> args);
  core::BrokerResult<std::string> text_answer(Op op, std::vector<std::string> args);
  core::BrokerResult<core::BrokerStreamStart> start_stream();

  mutable std::mutex mutex_;
  std::condition_variable released_;
  mutable std::vector<Call> calls_;
  std::map<Op, core::CoreError> failing_;
  std::map<Op, std::vector<core::CoreError>> fail_next_;
  std::map<Op, std::string> confirmations_;
  std::map<Op, bool> held_;
  std::map<Op, bool> held_past_disconnect_;
  std::vector<core::Position> positions_;
  std::vector<core::Order> orders_;
  std::vector<core::SymbolMatch> matches_;
  core::Instrument instrument_;
  std::string name_ = "fake";
  bool streams_market_data_ = true;
  bool disconnected_ = false;

  std::optional<core::CoreError> stream_start_error_;
  bool stream_started_ = false;
  bool stream_closed_ = false;
  std::vector<core::BrokerEvent> pending_events_;
  runtime::UnboundedSender<core::BrokerEvent> sender_;
};

}  // namespace orvane::testkit
