#include "app/market_depth/session_connect.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <utility>

#include "app/market_depth/connection_report.hpp"
#include "app/market_depth/forwarder_tasks.hpp"
#include "app/market_depth/session_symbol.hpp"
#include "app/state/shared_app_state.hpp"
#include "app/trading/broker_command.hpp"
#include "app/trading/market_data_jobs.hpp"
#include "core/json/text_writer.hpp"
#include "core/state/front_end_events.hpp"
#include "core/state/payloads.hpp"
#include "depthscope/clients/service_commands.hpp"
#include "market_depth/log_target.hpp"
#include "market_depth/session_depth.hpp"
#include "net/request_text/request_text.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/watch.hpp"
#include "startup/logger.hpp"

namespace orvane::app {

namespace {

constexpr std::string_view kLog = market_depth::kCommandsLogTarget;
// The symbol box's fallback is a settings-side warning.
constexpr std::string_view kFallbackLog = "orvane2::config_cmds";

// The market-data settings of one connect, copied under one lock of the configuration.
struct SourceSettings {
  std::string market_data_source;
  std::string protocol;
  std::string remote;
  std::string quic_url;
  std::string tunnel_quic_url;
  std::string tunnel_ibkr_host;
  bool luld_enabled = false;
  std::optional<std::string> api_key;
};

std::string_view tag(MarketDataLevel level) {
  return level == MarketDataLevel::l2 ? "L2" : "L1";
}

SessionResult failure(std::string text) {
  return runtime::unexpected(std::move(text));
}

// The addresses a source is given, each with the name its setting goes by. The connect's own log line shows
// them, and so do the client's and the tunnel's: a line break in one would write lines of its own into the log.
// The client would refuse such an address on every attempt, quietly, for as long as the session runs: the
// trader hears now which setting to mend.
std::optional<std::string> refused_address(
    std::initializer_list<std::pair<std::string_view, std::string_view>> named_addresses) {
  for (const auto& [setting, address] : named_addresses) {
    if (auto told = net::setting_control_character(setting, address)) return told;
  }
  return std::nullopt;
}

// A subscription the broker refused leaves its part of the page empty for as long as the session runs: the
// page's status line says which.
void tell_failure(core::EventSink& sink, const std::string& text) {
  std::string json;
  core::json::append_string(json, text);
  (void)sink.emit("depth-status", std::move(json), core::EventTarget::all_windows());
}

std::function<void(std::string)> failure_teller(std::shared_ptr<core::EventSink> sink) {
  return [sink = std::move(sink)](const std::string& text) { tell_failure(*sink, text); };
}

// The broker feed's subscriptions of the symbol (depth, time and sales, quotes) at that connection of the
// broker, in the session's line of broker calls; not made when the session has gone by their turn. The feed
// holds once the depth subscription does.
runtime::Task<Renewal> subscribe_at_broker(runtime::Runtime& rt, std::shared_ptr<SharedAppState> state,
                                           std::string symbol, ConnectionGeneration connection, StopReceiver stop) {
  auto broker = state->broker.broker_of(connection);
  if (!broker) co_return Renewal{false, std::nullopt};
  // Named, not a temporary: g++ 12 destroys a temporary argument of a coroutine twice.
  auto call = [broker = std::move(broker), symbol, stop]() mutable -> std::optional<FeedSubscription> {
    if (runtime::stop_raised(stop)) return std::nullopt;
    return feed_subscribe_job(std::move(broker), symbol);
  };
  auto asked = co_await state->market_depth.broker_calls.ask(rt, std::move(call));
  if (!asked || !*asked) co_return Renewal{false, std::nullopt};
  const FeedSubscription& answer = **asked;
  Renewal renewal{answer.depth, std::nullopt};
  if (answer.failed) renewal.failure = fmt::format("{}: {}", symbol, *answer.failed);
  co_return renewal;
}

// The broker's own feed of the session's symbol: a report that subscribes the symbol at each connection of the
// broker and tells the page connected once its depth is subscribed, and not connected while the broker is not
// or the subscription failed. The connect does not wait for the broker: a broker that stalls its answers
// leaves the page told "connecting" meanwhile, and every other part of the switch done.
runtime::Task<void> start_broker_feed(runtime::Runtime& rt, const std::shared_ptr<SharedAppState>& state,
                                      const std::shared_ptr<core::EventSink>& sink, const std::string& symbol,
                                      ReportTimings timings, StopReceiver stop, std::optional<bool> told) {
  MarketDepthSession& session = state->market_depth;
  {
    auto values = co_await session.lock();
    values->broker_feed = true;
  }
  SourceConnection broker_link = SourceConnection::watched(state->broker.connected_changes());
  broker_link.timings = timings;
  // Every new connection of the broker knows nothing of the symbol.
  broker_link.connection = [state] { return state->broker.generation(); };
  broker_link.on_regained = [&rt, state, symbol, stop](std::uint64_t connection) {
    return subscribe_at_broker(rt, state, symbol, connection, stop);
  };
  // The broker feed reports level 2 at either level: the stream loop forwards the broker's depth as it comes.
  core::L2ConnectionStatusPayload status{false, symbol, std::string("broker"), std::string("l2")};
  // With no broker to ask the page hears so at once; a broker that connects later is renewed by the report.
  if (!told && !state->broker.broker_connected()) {
    session.connection_word.tell(status, [&] { (void)core::emit_l2_connection_status(*sink, status); });
    told = false;
  }
  auto report = rt.spawn(report_l2_connection(sink, state, std::move(status), std::move(broker_link), told, stop));
  auto values = co_await session.lock();
  values->connection_task = std::move(report);
}

// connect_symbol's level-2 connect failed: where the broker streams depth and prints, the broker's own feed
// stands in. Under the connect lock, so that a connect begun meanwhile is neither undone nor told of wrongly:
// one that has moved the session on is left alone.
runtime::Task<void> fall_back_to_broker(runtime::Runtime& rt, std::shared_ptr<SharedAppState> state,
                                        std::shared_ptr<core::EventSink> sink, std::string symbol,
                                        ReportTimings timings) {
  MarketDepthSession& session = state->market_depth;
  auto connecting = co_await session.l2_connect_lock.lock();
  std::optional<StopReceiver> stop;
  {
    auto values = co_await session.lock();
    if (values->l2_symbol != symbol || values->l2_connected || values->torn_down || !values->l2_shutdown_tx) co_return;
    stop = values->l2_shutdown_tx->subscribe();
  }
  if (!state->broker.broker_connected()) co_return;
  auto broker = state->broker.broker_client();
  if (!broker || !broker->streams_market_data()) co_return;
  // The failed connect has told the page "not connected" already.
  co_await start_broker_feed(rt, state, sink, symbol, timings, std::move(*stop), std::optional<bool>(false));
}

}  // namespace

SessionStarter::SessionStarter(runtime::Runtime& rt, MarketDataSources sources)
    : rt_(rt), sources_(with_build_sources(rt, std::move(sources))) {}

runtime::Task<SessionResult> SessionStarter::connect_l2_session(std::string symbol,
                                                                std::shared_ptr<SharedAppState> state,
                                                                std::shared_ptr<core::EventSink> sink) const {
  return connect_session(std::move(symbol), MarketDataLevel::l2, std::move(state), std::move(sink));
}

runtime::Task<SessionResult> SessionStarter::connect_l1_session(std::string symbol,
                                                                std::shared_ptr<SharedAppState> state,
                                                                std::shared_ptr<core::EventSink> sink) const {
  return connect_session(std::move(symbol), MarketDataLevel::l1, std::move(state), std::move(sink));
}

runtime::Task<SessionResult> SessionStarter::connect_session(std::string symbol, MarketDataLevel level,
                                                             std::shared_ptr<SharedAppState> state,
                                                             std::shared_ptr<core::EventSink> sink) const {
  MarketDepthSession& session = state->market_depth;
  auto connecting = co_await session.l2_connect_lock.lock();
  auto started = co_await start_session(symbol, level, state, sink);
  if (!started) {
    // The page heard "connecting" when the session before this one went (a depth change reconnects the very
    // same symbol); now it hears that none came of it. Told under the connect lock, so that a connect that
    // comes next is heard after it.
    const nlohmann::json status{{"connected", false}, {"symbol", symbol}, {"protocol", nullptr}, {"level", nullptr}};
    session.connection_word.tell(core::L2ConnectionStatusPayload{false, symbol, std::nullopt, std::nullopt},
                                 [&] { (void)core::emit_named_event(*sink, "l2-connection-status", status); });
  }
  co_return started;
}

runtime::Task<SessionResult> SessionStarter::start_session(const std::string& symbol, MarketDataLevel level,
                                                           const std::shared_ptr<SharedAppState>& state,
                                                           const std::shared_ptr<core::EventSink>& sink) const {
  MarketDepthSession& session = state->market_depth;
  const bool level2 = level == MarketDataLevel::l2;
  const auto tell_unsubscribe_failure = failure_teller(sink);
  co_await session.stop_l2_session(rt_, state->broker, tell_unsubscribe_failure);
  // The session before this one is gone from here on, however long the new source takes to start (a tunnel
  // and a gateway that do not answer hold it for seconds): a page left with that session's last word would go
  // on showing its book as live, and pricing orders from it.
  const nlohmann::json connecting{
      {"connected", false}, {"symbol", symbol}, {"protocol", nullptr}, {"level", nullptr}, {"connecting", true}};
  session.connection_word.begin_session(
      symbol, [&] { (void)core::emit_named_event(*sink, "l2-connection-status", connecting); });

  session.depth_changed.store(false);
  session.depth_off.store(false);
  {
    auto values = co_await session.lock();
    values->order_book = depthscope::OrderBook(symbol);
    values->book_stats.reset();
    values->l2_symbol = symbol;
    values->torn_down = false;
  }

  SourceSettings settings;
  {
    auto config = co_await state->config.lock();
    const auto& l2 = config->l2;
    settings = {l2.market_data_source, l2.protocol,         l2.remote,       l2.quic_url,
                l2.tunnel_quic_url,    l2.tunnel_ibkr_host, l2.luld_enabled, std::nullopt};
    // The broker feed needs no key, so it never waits on a keyring prompt. The key is read while the
    // configuration is held, so a settings save cannot slip between the key and the settings.
    if (settings.market_data_source != "broker") {
      auto load = sources_.load_api_key;
      auto key = co_await rt_.spawn_blocking(std::move(load)).join();
      if (key) settings.api_key = std::move(*key);
    }
  }

  auto [stop_tx, stop_rx] = runtime::watch_channel(false);
  {
    auto values = co_await session.lock();
    values->l2_shutdown_tx = std::move(stop_tx);
  }

  if (settings.market_data_source == "broker") {
    log_info(fmt::format("{}: using broker depth + T&S for {}", tag(level), symbol), kLog);
    {
      auto values = co_await session.lock();
      values->l2_connected = true;
    }
    co_await start_broker_feed(rt_, state, sink, symbol, sources_.report_timings, stop_rx, std::nullopt);
    co_return SessionResult();
  }

  if (settings.protocol == "quic-tunnel") {
    const std::string api_key = settings.api_key.value_or("");
    if (api_key.empty()) co_return failure("API key is required for quic-tunnel mode");
    if (settings.tunnel_ibkr_host.empty()) co_return failure("Tunnel IBKR Host is required for quic-tunnel mode");
    if (auto refused = refused_address({{"The tunnel's QUIC URL (l2.tunnel_quic_url)", settings.tunnel_quic_url},
                                        {"The tunnel's IBKR host (l2.tunnel_ibkr_host)", settings.tunnel_ibkr_host}})) {
      co_return failure(std::move(*refused));
    }
    auto address = co_await sources_.start_tunnel(settings.tunnel_quic_url, api_key, "ibkr", stop_rx);
    if (!address) co_return failure(fmt::format("Failed to start tunnel: {}", address.error()));
    log_info(fmt::format("{}: tunnel started on {} -> {} -> {}", tag(level), to_string(*address),
                         settings.tunnel_quic_url, settings.tunnel_ibkr_host),
             kLog);

    depthscope::ClientConfig config;
    config.ibkr_host = address->ip;
    config.ibkr_port = address->port;
    if (level2) {
      auto values = co_await session.lock();
      config.depth_rows = market_depth::subscription_rows(values->l2_depth);
    }
    auto feed = co_await sources_.start_ibkr_market_data(symbol, std::move(config), stop_rx, level);
    if (!feed) {
      const std::string_view what = level2 ? "IBKR connect via tunnel failed: " : "IBKR L1 connect via tunnel failed: ";
      co_return failure(std::string(what) + feed.error());
    }
    {
      auto values = co_await session.lock();
      values->ibkr_depth_client = feed->client;
    }
    // The gateway sends no depth status and no bands: their forwarders find these channels ended at once.
    auto [status_tx, status_rx] = runtime::bounded_channel<std::string>(1);
    auto [luld_tx, luld_rx] = runtime::bounded_channel<depthscope::LuldBands>(1);
    L1Receivers l1{std::move(feed->trade_rx), std::move(feed->rt_volume_rx), std::move(feed->contract_info_rx),
                   std::move(status_rx), std::move(luld_rx)};
    auto gateway = SourceConnection::polled(std::move(feed->connected));
    gateway.timings = sources_.report_timings;
    if (level2) {
      L2Receivers receivers{std::move(feed->depth_rx), std::move(l1)};
      co_await spawn_l2_tasks(rt_, symbol, settings.protocol, sink, state, stop_rx, std::move(receivers),
                              std::move(gateway));
    } else {
      co_await spawn_l1_tasks(rt_, symbol, settings.protocol, sink, state, stop_rx, std::move(l1), std::move(gateway));
    }
    co_return SessionResult();
  }

  const bool quic = settings.protocol == "quic";
  const std::string& url = quic ? settings.quic_url : settings.remote;
  const std::string_view setting =
      quic ? "The market-data QUIC URL (l2.quic_url)" : "The market-data websocket URL (l2.remote)";
  if (auto refused = refused_address({{setting, url}})) co_return failure(std::move(*refused));
  log_info(fmt::format("{}: connecting via {} to {} for {}", tag(level), quic ? "QUIC" : "WS", url, symbol), kLog);
  const ClientSpawn& spawn = quic ? sources_.spawn_quic_client : sources_.spawn_ws_client;
  auto handle = spawn(rt_.executor(), url, symbol, settings.api_key, settings.luld_enabled, !level2, stop_rx);
  if (!handle) co_return failure(std::move(handle).error());
  auto receivers = take_receivers(*handle);
  auto client = SourceConnection::watched(handle->connected->watch());
  client.timings = sources_.report_timings;
  if (level2) {
    {
      auto values = co_await session.lock();
      // The service starts every connection at its own depth. The client's first command is the session's
      // depth, which it sends once subscribed, and again on every new connection; read and queued under the
      // lock that a depth change stores its depth under, so neither overtakes the other.
      if (values->l2_depth != static_cast<std::uint64_t>(depthscope::kServiceDefaultDepth)) {
        constexpr std::uint64_t largest = std::numeric_limits<std::int32_t>::max();
        depthscope::DepthCommand depth{static_cast<std::int32_t>(std::min(values->l2_depth, largest))};
        (void)handle->command_tx.try_send(std::move(depth));
      }
      values->depth_command_tx = std::move(handle->command_tx);
    }
    co_await spawn_l2_tasks(rt_, symbol, settings.protocol, sink, state, stop_rx, std::move(receivers),
                            std::move(client));
  } else {
    // The level-1 client's depth receiver and command sender go once its forwarders run.
    co_await spawn_l1_tasks(rt_, symbol, settings.protocol, sink, state, stop_rx, std::move(receivers.l1),
                            std::move(client));
  }
  co_return SessionResult();
}

runtime::Task<SessionResult> SessionStarter::connect_l2_for_symbol(std::string symbol,
                                                                   std::shared_ptr<SharedAppState> state,
                                                                   std::shared_ptr<core::EventSink> sink) const {
  std::uint64_t depth = 0;
  {
    auto values = co_await state->market_depth.lock();
    depth = values->l2_depth;
  }
  auto normalized = normalized_symbol(symbol);
  if (!normalized) co_return failure(std::move(normalized).error());
  {
    auto values = co_await state->market_depth.lock();
    values->l2_depth = std::max(depth, market_depth::kMinDepth);
  }
  co_return co_await connect_l2_session(std::move(*normalized), std::move(state), std::move(sink));
}

L2SessionConnect settings_reconnect(std::shared_ptr<const SessionStarter> starter) {
  return [starter = std::move(starter)](std::string symbol, std::shared_ptr<core::EventSink> sink,
                                        std::shared_ptr<SharedAppState> state) {
    return starter->connect_l2_session(std::move(symbol), std::move(state), std::move(sink));
  };
}

runtime::Task<SessionResult> connect_l2(const SessionStarter& starter, std::shared_ptr<SharedAppState> state,
                                        std::shared_ptr<core::EventSink> sink, std::string symbol,
                                        std::uint64_t depth) {
  auto normalized = normalized_symbol(symbol);
  if (!normalized) co_return failure(std::move(normalized).error());
  {
    auto values = co_await state->market_depth.lock();
    values->l2_depth = std::max(depth, market_depth::kMinDepth);
  }
  co_return co_await starter.connect_l2_session(std::move(*normalized), std::move(state), std::move(sink));
}

runtime::Task<SessionResult> connect_l1(const SessionStarter& starter, std::shared_ptr<SharedAppState> state,
                                        std::shared_ptr<core::EventSink> sink, std::string symbol) {
  auto normalized = normalized_symbol(symbol);
  if (!normalized) co_return failure(std::move(normalized).error());
  co_return co_await starter.connect_l1_session(std::move(*normalized), std::move(state), std::move(sink));
}

runtime::Task<SessionResult> connect_symbol(const SessionStarter& starter, std::shared_ptr<SharedAppState> state,
                                            std::shared_ptr<core::EventSink> sink, std::string symbol) {
  auto normalized = normalized_symbol(symbol);
  if (!normalized) co_return failure(std::move(normalized).error());
  symbol = std::move(*normalized);
  {
    auto values = co_await state->market_depth.lock();
    values->l2_vwap = 0.0;
    values->vwap_price_volume_sum = 0.0;
    values->vwap_volume_sum = 0.0;
    values->l2_total_volume = 0.0;
  }

  auto connected = co_await starter.connect_l2_for_symbol(symbol, state, sink);
  if (!connected) {
    log_warn(fmt::format("L2 connection failed for {}: {} — continuing with broker only", symbol, connected.error()),
             kFallbackLog);
    // The failed connect has told the page already.
    {
      auto values = co_await state->market_depth.lock();
      // The broker stream loop forwards the broker's depth and trades of the session's symbol.
      values->l2_symbol = symbol;
      values->torn_down = false;
      values->l2_connected = false;
    }
    co_await fall_back_to_broker(starter.runtime(), state, sink, symbol, starter.sources().report_timings);
  }

  // The answer waits for no broker call. The quotes of the symbol are asked for in the session's line of
  // broker calls, unless its broker feed asks for them with its depth; a refusal is told in the status line.
  std::optional<StopReceiver> session_stop;
  {
    auto values = co_await state->market_depth.lock();
    if (!values->broker_feed && values->l2_shutdown_tx) session_stop = values->l2_shutdown_tx->subscribe();
  }
  if (session_stop && state->broker.broker_connected()) {
    if (auto broker = state->broker.broker_client()) {
      state->market_depth.broker_calls.post(
          starter.runtime(),
          [broker = std::move(broker), symbol, stop = std::move(*session_stop), tell = failure_teller(sink)]() mutable {
            if (runtime::stop_raised(stop)) return;
            auto subscribed = connect_symbol_quotes_job(std::move(broker), symbol);
            if (!subscribed) tell(fmt::format("{}: {}", symbol, subscribed.error().to_string()));
          });
    }
  }
  co_return SessionResult();
}

}  // namespace orvane::app
