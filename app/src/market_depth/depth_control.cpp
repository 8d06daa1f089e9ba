#include "app/market_depth/depth_control.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/market_depth/forwarders.hpp"
#include "app/state/shared_app_state.hpp"
#include "app/trading/broker_command.hpp"
#include "app/trading/market_data_jobs.hpp"
#include "core/json/text_writer.hpp"
#include "core/state/front_end_events.hpp"
#include "market_depth/log_target.hpp"
#include "market_depth/session_depth.hpp"
#include "runtime/runtime.hpp"
#include "startup/logger.hpp"

namespace orvane::app {

namespace {

constexpr std::string_view kLog = market_depth::kCommandsLogTarget;
constexpr std::string_view kMaxDepthError = "Maximum depth is 30 levels";

SessionResult failure(std::string_view text) {
  return runtime::unexpected(std::string(text));
}

runtime::Task<std::optional<std::string>> session_symbol_of(MarketDepthSession& session) {
  auto values = co_await session.lock();
  co_return values->l2_symbol;
}

runtime::Task<std::string> market_data_source(SharedAppState& state) {
  auto config = co_await state.config.lock();
  co_return config->l2.market_data_source;
}

// One depth subscription change at the connected broker, and what of it failed; nothing when none is connected.
// In the session's line of broker calls, so that it lands after the session's own subscriptions.
template <class Job>
runtime::Task<FailedSubscriptions> at_broker(runtime::Runtime& rt, SharedAppState& state, std::string symbol, Job job) {
  if (!state.broker.broker_connected()) co_return std::nullopt;
  auto broker = state.broker.broker_client();
  if (!broker) co_return std::nullopt;
  auto call = [job, broker = std::move(broker), symbol = std::move(symbol)]() mutable {
    return job(std::move(broker), std::move(symbol));
  };
  auto failed = co_await state.market_depth.broker_calls.ask(rt, std::move(call));
  co_return failed ? std::move(*failed) : std::nullopt;
}

runtime::Task<void> abort_and_wait(std::optional<TaskHandle> task) {
  if (!task) co_return;
  task->abort();
  // However it ended, it has ended.
  (void)co_await task->join();
}

// What both toggles leave: an empty book for the symbol (none without one), reset statistics, and a redraw.
runtime::Task<void> empty_book(MarketDepthSession& session, const std::optional<std::string>& symbol) {
  {
    auto values = co_await session.lock();
    if (symbol) values->order_book = depthscope::OrderBook(*symbol);
    values->book_stats.reset();
  }
  session.depth_changed.store(true);
}

// A page that starts later learns the level with the session's word.
void emit_depth_toggle(MarketDepthSession& session, core::EventSink& sink, std::string_view level) {
  session.connection_word.switch_level(std::string(level), [&] {
    (void)core::emit_named_event(sink, "depth-toggle", nlohmann::json{{"level", level}});
  });
}

}  // namespace

runtime::Task<SessionResult> set_l2_depth(const SessionStarter& starter, std::shared_ptr<SharedAppState> state,
                                          std::shared_ptr<core::EventSink> sink, std::uint64_t depth) {
  if (depth > market_depth::kMaxDepth) {
    std::string text;
    core::json::append_string(text, kMaxDepthError);
    (void)sink->emit("depth-status", std::move(text), core::EventTarget::all_windows());
    co_return failure(kMaxDepthError);
  }
  const std::uint64_t d = std::max(depth, market_depth::kMinDepth);
  MarketDepthSession& session = state->market_depth;
  {
    auto values = co_await session.lock();
    values->l2_depth = d;
  }
  session.depth_changed.store(true);

  // A copy of the sender, sent on with nothing held: a client that takes no commands (its service is out of
  // reach) would otherwise keep the session locked, and the teardown that ends that client waits for the lock.
  // The teardown's stop ends the client, whose closed channel then ends this wait.
  std::optional<runtime::Sender<depthscope::DepthCommand>> command_tx;
  {
    auto values = co_await session.lock();
    command_tx = values->depth_command_tx;
  }
  const bool to_client = command_tx.has_value();
  if (command_tx) {
    depthscope::DepthCommand command{static_cast<std::int32_t>(d)};
    auto sent = co_await command_tx->send(std::move(command));
    if (!sent) log_info("Failed to send depth command (not connected?): channel closed", kLog);
    command_tx.reset();
  }

  {
    // Held across the write, so two saves never interleave; the job writes its own copy, which stays whole
    // were this task aborted at shutdown.
    auto config = co_await state->config.lock();
    config->l2.depth = d;
    auto save = [copy = *config] { return copy.save(); };
    (void)co_await starter.runtime().spawn_blocking(std::move(save)).join();
  }
  if (to_client) co_return SessionResult();

  std::optional<std::string> symbol;
  bool connected = false;
  {
    auto values = co_await session.lock();
    symbol = values->l2_symbol;
    connected = values->l2_connected;
  }
  if (!symbol || !connected) co_return SessionResult();
  log_info(fmt::format("Reconnecting L2 for {} with new depth {}", *symbol, d), kLog);
  co_return co_await starter.connect_l2_session(std::move(*symbol), std::move(state), std::move(sink));
}

runtime::Task<SessionResult> toggle_depth_off(const SessionStarter& starter, std::shared_ptr<SharedAppState> state,
                                              std::shared_ptr<core::EventSink> sink) {
  MarketDepthSession& session = state->market_depth;
  auto symbol = co_await session_symbol_of(session);
  const auto source = co_await market_data_source(*state);
  if (source == "broker" && symbol) (void)co_await at_broker(starter.runtime(), *state, *symbol, depth_off_job);

  // A QUIC or websocket client (the sessions with a command channel) keeps sending depth at level 2, and a
  // depth channel closed under it would end its feed, trades and bands included, and start its reconnects:
  // its forwarder stays and drops the records instead. An IBKR depth subscription ends with its receiver.
  std::optional<TaskHandle> forwarder;
  bool drains = false;
  {
    auto values = co_await session.lock();
    drains = values->depth_command_tx.has_value() && values->depth_task.has_value();
    if (drains) {
      session.depth_off.store(true);
    } else {
      forwarder = std::exchange(values->depth_task, std::nullopt);
    }
  }
  co_await abort_and_wait(std::move(forwarder));

  co_await empty_book(session, symbol);
  log_info(fmt::format("Depth toggled OFF for {}", symbol ? fmt::format("Some(\"{}\")", *symbol) : "None"), kLog);
  emit_depth_toggle(session, *sink, "l1");
  co_return SessionResult();
}

runtime::Task<SessionResult> toggle_depth_on(const SessionStarter& starter, std::shared_ptr<SharedAppState> state,
                                             std::shared_ptr<core::EventSink> sink) {
  MarketDepthSession& session = state->market_depth;
  auto symbol = co_await session_symbol_of(session);
  if (!symbol) co_return failure("No active symbol");
  const auto source = co_await market_data_source(*state);

  if (source == "broker") {
    // The broker stream loop turns the broker's depth into the ladder; no forwarder runs in this mode. Depth the
    // broker refused would not come: the depth stays off, and the answer says why.
    if (auto failed = co_await at_broker(starter.runtime(), *state, *symbol, depth_on_job)) co_return failure(*failed);
  } else {
    std::shared_ptr<depthscope::TwsClient> client;
    std::uint64_t depth = 0;
    {
      auto values = co_await session.lock();
      client = values->ibkr_depth_client;
      depth = values->l2_depth;
    }
    if (!client) co_return failure("No active IBKR connection — cannot re-subscribe depth");
    auto depth_rx =
        starter.sources().subscribe_market_depth(std::move(client), *symbol, market_depth::subscription_rows(depth));
    std::optional<StopReceiver> stop;
    {
      auto values = co_await session.lock();
      if (values->l2_shutdown_tx) stop = values->l2_shutdown_tx->subscribe();
    }
    // The new subscription ends with its receiver, dropped here.
    if (!stop) co_return failure("No active shutdown channel");

    auto task = starter.runtime().spawn(forward_depth_updates(sink, state, std::move(depth_rx), std::move(*stop)));
    std::optional<TaskHandle> replaced;
    {
      auto values = co_await session.lock();
      replaced = std::exchange(values->depth_task, std::move(task));
    }
    // Switched on twice: two forwarders would apply two subscriptions' rows to one book. The earlier one
    // ends, and its subscription with it.
    co_await abort_and_wait(std::move(replaced));
  }

  session.depth_off.store(false);
  co_await empty_book(session, symbol);
  log_info(fmt::format("Depth toggled ON for {}", *symbol), kLog);
  emit_depth_toggle(session, *sink, "l2");
  co_return SessionResult();
}

}  // namespace orvane::app
