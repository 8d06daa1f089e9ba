#include "app/trading/broker_connection.hpp"

#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "app/commands/command_registrar.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/state/shared_app_state.hpp"
#include "app/trading/broker_command.hpp"
#include "app/trading/order_log_db.hpp"
#include "app/trading/trading_refresh.hpp"
#include "core/config/config_dir.hpp"
#include "core/config/credentials.hpp"
#include "core/config/orvane2_config.hpp"
#include "core/state/front_end_events.hpp"
#include "core/state/payloads.hpp"
#include "depthscope/clients/tunnel_client.hpp"
#include "net/request_text/request_text.hpp"
#include "platform/credentials/credential_store.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/watch.hpp"
#include "startup/logger.hpp"

namespace orvane::app {

namespace {

constexpr std::string_view kSpawnFailurePrefix = "Failed to spawn order-logger thread";
constexpr std::string_view kCancelledByDisconnect = "Connection failed: cancelled by disconnect";
constexpr std::string_view kJoined = "[connect] A broker connect is running; this one waits for its outcome";
constexpr std::string_view kEndedUntold = "Connection failed: the connect ended without an answer";

BrokerServices with_defaults(BrokerServices services) {
  for (const auto& connector : broker_connectors()) {
    auto& connect = services.connects[connector.type];
    if (!connect) connect = connector.connect;
  }
  if (!services.start_tunnel) services.start_tunnel = quic_tunnel();
  if (!services.load_tunnel_api_key) {
    services.load_tunnel_api_key = [] { return core::load_l2_api_key(platform::system_credential_store()); };
  }
  if (!services.order_log_dir) services.order_log_dir = [] { return core::config_dir(); };
  if (!services.start_order_logger) {
    services.start_order_logger = [](std::filesystem::path path) { return start_order_logger(std::move(path)); };
  }
  return services;
}

runtime::Task<runtime::Result<void, std::string>> connect_command(BrokerLifecycle& lifecycle,
                                                                  std::shared_ptr<SharedAppState> state,
                                                                  std::shared_ptr<core::EventSink> sink) {
  return lifecycle.connect(std::move(state), std::move(sink));
}

// Raises `done` once `work` has ended, so that a select can wait for it beside another signal.
runtime::Task<void> signalling_end(runtime::Task<void> work, runtime::WatchSender<bool> done) {
  co_await std::move(work);
  done.send(true);
}

// A connect's wait for its broker: the work's end (`done`), or a disconnect overtaking the connect, whichever
// comes first. Overtaken, the connect lets go of `connecting` at once, so that the next connect need not wait
// for a broker that does not answer, and then waits on for the work to end.
template <class T>
runtime::Task<runtime::Result<T, runtime::JoinError>> join_overtakable(
    runtime::JoinHandle<T> handle, runtime::WatchReceiver<bool> done, ConnectAttempt& attempt,
    runtime::MutexGuard<std::monostate>& connecting) {
  if (connecting.owns_lock()) {
    auto first = co_await runtime::select_biased(runtime::changed(attempt.overtaken), runtime::changed(done));
    if (first.index() == 0) connecting.unlock();
  }
  co_return co_await handle.join();
}

// A joined connect's answer: the running one's, once it is told; a connect that ended without telling (the
// runtime shut down under it) answers that.
runtime::Task<ConnectOutcome> outcome_of(ConnectOutcomeReceiver outcome) {
  for (;;) {
    if (auto told = outcome.borrow()) co_return std::move(*told);
    if (!co_await outcome.changed()) co_return runtime::unexpected(std::string(kEndedUntold));
  }
}

runtime::Task<void> disconnect_command(BrokerLifecycle& lifecycle, SharedAppState& state, core::EventSink& sink) {
  return lifecycle.disconnect(state, sink);
}

}  // namespace

std::string to_string(const TunnelAddress& address) {
  if (address.ip.find(':') != std::string::npos) return fmt::format("[{}]:{}", address.ip, address.port);
  return fmt::format("{}:{}", address.ip, address.port);
}

TunnelStart quic_tunnel() {
  return [](std::string quic_url, std::string api_key, std::string service,
            runtime::WatchReceiver<bool> stop) -> runtime::Task<runtime::Result<TunnelAddress, std::string>> {
    auto started = co_await depthscope::start_tunnel(std::move(quic_url), std::move(api_key), std::move(service),
                                                     std::move(stop));
    if (!started) co_return runtime::unexpected(started.error());
    co_return TunnelAddress{started->address().to_string(), started->port()};
  };
}

BrokerLifecycle::BrokerLifecycle(runtime::Runtime& rt, BrokerServices services)
    : rt_(rt), services_(with_defaults(std::move(services))) {}

runtime::Task<runtime::Result<std::optional<TunnelAddress>, std::string>> BrokerLifecycle::start_broker_tunnel(
    SharedAppState& state) {
  using Outcome = runtime::Result<std::optional<TunnelAddress>, std::string>;
  // `config` stays held while the tunnel starts and its stop signal is stored, so that no settings save
  // changes the tunnel's settings meanwhile.
  auto config = co_await state.config.lock();
  if (!config->l2.broker_tunnel || config->broker.broker_type != core::BrokerType::Ibkr) {
    co_return Outcome(std::optional<TunnelAddress>());
  }

  const std::string quic_url = config->l2.tunnel_quic_url;
  // Shown in the log once the tunnel runs, and by the tunnel's own lines: a line break there would write lines
  // of its own. Told before the key is looked up, since no key mends it.
  if (auto refused = net::setting_control_character("the tunnel's QUIC URL (l2.tunnel_quic_url)", quic_url)) {
    co_return runtime::unexpected("Broker tunnel failed: " + *refused);
  }

  auto load = services_.load_tunnel_api_key;
  auto key = co_await run_broker_job(rt_, std::move(load));
  if (!key) co_return runtime::unexpected(std::move(key).error());
  if (!*key) co_return runtime::unexpected(std::string("API key required for broker tunnel"));

  auto [stop_tx, stop_rx] = runtime::watch_channel(false);
  auto started = co_await services_.start_tunnel(quic_url, std::move(**key), std::string("ibkr"), stop_rx);
  // On failure the stop channel goes with this frame; nothing of the tunnel keeps running.
  if (!started) co_return runtime::unexpected("Broker tunnel failed: " + started.error());
  log_info(fmt::format("Broker tunnel started on {} -> {}", to_string(*started), quic_url));

  // A tunnel that an earlier connect left behind (it failed after starting one) ends here.
  state.broker.replace_tunnel(std::move(stop_tx));
  co_return Outcome(std::optional<TunnelAddress>(std::move(*started)));
}

runtime::Task<runtime::Result<void, std::string>> BrokerLifecycle::connect(std::shared_ptr<SharedAppState> state_ptr,
                                                                           std::shared_ptr<core::EventSink> sink) {
  BrokerLink& link = state_ptr->broker;
  ConnectTurn turn = link.take_connect_turn();
  switch (turn.kind) {
    case ConnectTurn::Kind::join:
      log_info(std::string(kJoined));
      co_return co_await outcome_of(std::move(*turn.outcome));
    case ConnectTurn::Kind::connected:
      co_return ConnectOutcome();
    case ConnectTurn::Kind::lead:
      break;
  }
  ConnectOutcome outcome = co_await connect_anew(std::move(state_ptr), std::move(sink));
  link.end_connect_turn(turn.ticket);
  turn.tell->send(outcome);
  co_return outcome;
}

runtime::Task<runtime::Result<void, std::string>> BrokerLifecycle::connect_anew(
    std::shared_ptr<SharedAppState> state_ptr, std::shared_ptr<core::EventSink> sink) {
  SharedAppState& state = *state_ptr;
  auto connecting = co_await state.broker.connecting.lock();
  auto lifecycle = co_await state.broker.lifecycle.lock();
  // A connect that a disconnect overtook before it began may have connected while this one waited for its turn.
  if (state.broker.broker_connected()) co_return ConnectOutcome();

  // A connect on a stored connection ends it first: its loop would otherwise keep applying the old broker's
  // events to the new snapshot, and its broker would stay logged in.
  if (state.broker.holds_connection()) co_await end_connection(state, *sink);

  auto tunnel = co_await start_broker_tunnel(state);
  if (!tunnel) co_return runtime::unexpected(std::move(tunnel).error());

  core::BrokerConfig broker_config;
  core::AccountConfig account_config;
  {
    auto config = co_await state.config.lock();
    broker_config = config->broker;
    account_config = config->account;
  }
  // The IBKR client then reaches the gateway through the local end of the tunnel.
  if (*tunnel) broker_config.gateway_address = to_string(**tunnel);

  // From here on a disconnect may overtake this connect: it ends the generation without waiting for the
  // broker, and each step below that follows a wait checks the generation before it changes anything.
  ConnectAttempt attempt = state.broker.begin_connection();
  lifecycle.unlock();

  auto [done_tx, done_rx] = runtime::watch_channel(false);
  auto job = [connect = services_.connects.at(broker_config.broker_type), broker_config = std::move(broker_config),
              account_config = std::move(account_config), done = std::move(done_tx)]() mutable {
    auto connected = connect(std::move(broker_config), std::move(account_config));
    done.send(true);
    return connected;
  };
  auto joined = co_await join_overtakable(rt_.spawn_blocking(std::move(job)), done_rx, attempt, connecting);

  lifecycle = co_await state.broker.lifecycle.lock();
  if (!state.broker.is_current(attempt.generation)) {
    lifecycle.unlock();
    if (joined && *joined && (*joined)->broker) co_await disconnect_broker_of(std::move((*joined)->broker));
    co_return runtime::unexpected(std::string(kCancelledByDisconnect));
  }
  if (!joined) co_return runtime::unexpected(joined.error().to_string());
  if (!*joined) co_return runtime::unexpected("Connection failed: " + joined->error().to_string());
  core::BrokerConnection connection = std::move(**joined);
  if (!connection.broker || !connection.stream) {
    co_return runtime::unexpected(std::string("Connection failed: the broker client answered no connection"));
  }

  StreamLoopStop stop;
  state.broker.store_broker(connection.broker);
  std::vector<core::Order> shown_before;
  {
    auto snapshot = co_await state.trading_state.lock();
    // The page keeps every order it was shown: what the last connection showed working on this account is
    // handed to the new one, whose listing of the working orders may no longer name some of it.
    if (*snapshot && (*snapshot)->current_account_id() == connection.initial_state.current_account_id()) {
      shown_before = (*snapshot)->orders;
    }
    *snapshot = connection.initial_state.clone();
  }
  if (!shown_before.empty()) connection.broker->orders_shown_before(shown_before);
  state.broker.mark_connected(stop);

  core::BrokerType type = core::BrokerType::DxTrade;
  {
    auto config = co_await state.config.lock();
    type = config->broker.broker_type;
  }

  // From the connect's own snapshot, not the stored copy, which the stream may change meanwhile.
  const core::AppState& initial = connection.initial_state;
  core::BrokerConnectionPayload status{true, initial.current_account_id(), connected_status(type)};
  (void)core::emit_broker_connection(*sink, status);
  (void)core::emit_state_update(*sink, initial);
  const auto& destinations = initial.short_locate_destinations;
  log_info(fmt::format("Post-connect short locate state: {} destinations, {} requests", destinations.size(),
                       initial.short_locate_requests.size()));
  if (!destinations.empty()) log_info("Short locate destinations: " + quoted_list(destinations));
  for (const auto& request : initial.short_locate_requests) (void)core::emit_short_locate_update(*sink, request);
  if (!destinations.empty()) (void)core::emit_short_locate_destinations(*sink, destinations);

  const auto dir = services_.order_log_dir();
  if (!dir) co_return runtime::unexpected(std::string("Failed to determine DB path"));
  auto start_logger = [start = services_.start_order_logger, path = *dir / kOrderLogFileName] { return start(path); };
  auto logger = co_await run_broker_job(rt_, std::move(start_logger));
  if (!logger) co_return runtime::unexpected("Failed to start order logger: " + logger.error());
  std::optional<OrderLogSender> sender;
  if (*logger) {
    sender = std::move(**logger);
  } else if (logger->error().starts_with(kSpawnFailurePrefix)) {
    co_return runtime::unexpected("Failed to start order logger: " + logger->error());
  } else {
    // The database did not open: trading goes on, but the user must know that nothing is being logged.
    log_error("[connect] Order log unavailable, orders of this connection are not logged: " + logger->error());
  }
  state.broker.store_order_log(std::move(sender));
  // What is stored now, a disconnect takes down; it need not wait for the refresh's broker calls.
  lifecycle.unlock();

  {
    auto [refreshed_tx, refreshed_rx] = runtime::watch_channel(false);
    auto refresh =
        signalling_end(refresh_trading_state(rt_, state, *sink, attempt.generation), std::move(refreshed_tx));
    (void)co_await join_overtakable(rt_.spawn(std::move(refresh)), refreshed_rx, attempt, connecting);
  }

  lifecycle = co_await state.broker.lifecycle.lock();
  // The stream is dropped unstarted: the disconnect that overtook the refresh has taken the rest down.
  if (!state.broker.is_current(attempt.generation)) co_return runtime::unexpected(std::string(kCancelledByDisconnect));
  auto loop = [sink, state_ptr, stream = std::move(connection.stream), stop,
               options = services_.stream_loop]() mutable {
    broker_stream_loop(std::move(sink), std::move(state_ptr), std::move(stream), stop, options);
  };
  state.broker.store_stream_task(rt_.spawn_blocking(std::move(loop)));
  co_return runtime::Result<void, std::string>();
}

runtime::Task<void> BrokerLifecycle::disconnect(SharedAppState& state, core::EventSink& sink) {
  // Before the lock: a connect that waits for its broker sees at once that it has been overtaken, and the next
  // connect_broker connects anew rather than wait for it.
  state.broker.abandon_connect_turn();
  state.broker.request_stop();
  state.broker.mark_disconnected();
  auto lifecycle = co_await state.broker.lifecycle.lock();
  co_await end_connection(state, sink);
}

runtime::Task<void> BrokerLifecycle::disconnect_broker_of(std::shared_ptr<core::Broker> broker) {
  auto job = [broker = std::move(broker)]() mutable {
    broker->disconnect();
    broker.reset();
  };
  (void)co_await run_broker_job(rt_, std::move(job));
}

runtime::Task<void> BrokerLifecycle::end_connection(SharedAppState& state, core::EventSink& sink) {
  state.broker.request_stop();
  state.broker.mark_disconnected();

  if (auto broker = state.broker.broker_client()) co_await disconnect_broker_of(std::move(broker));
  state.broker.drop_broker();

  // Waited for with nothing locked; a loop still running after the limit is left to end at its next stop
  // check, and the order log stays open for it until then.
  if (auto handle = state.broker.take_stream_task()) (void)co_await handle->join_for(services_.stream_stop_limit);
  state.broker.stop_order_log();
  state.broker.stop_tunnel();
  core::BrokerConnectionPayload status{false, std::nullopt, "Disconnected"};
  (void)core::emit_broker_connection(sink, status);
}

void register_broker_connection_commands(CommandRegistrar& r, BrokerServices services) {
  runtime::Runtime* rt = r.runtime();
  if (rt == nullptr) {
    r.fail("the trading commands need a runtime");
    return;
  }
  r.provide(std::make_shared<BrokerLifecycle>(*rt, std::move(services)));
  r.task("connect_broker", connect_command);
  r.task("disconnect_broker", disconnect_command);
}

}  // namespace orvane::app
