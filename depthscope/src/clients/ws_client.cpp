#include "depthscope/clients/ws_client.hpp"

#include <spdlog/logger.h>

#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <utility>
#include <variant>

#include "depthscope/book_reset.hpp"
#include "depthscope/clients/l2_dispatch.hpp"
#include "depthscope/clients/service_commands.hpp"
#include "depthscope/clients/ws_url.hpp"
#include "depthscope/l2_message.hpp"
#include "log_target.hpp"
#include "net/websocket/client.hpp"
#include "runtime/interval.hpp"
#include "runtime/json/parse_json.hpp"
#include "runtime/join_handle.hpp"
#include "runtime/select.hpp"
#include "runtime/text/excerpt.hpp"
#include "ws_commands.hpp"

namespace orvane::depthscope {
namespace {

namespace websocket = orvane::net::websocket;
using orvane::runtime::Task;
using Opened = orvane::runtime::Result<websocket::Client, websocket::Error>;

// Whatever way the task leaves (an abort included), the application never sees a stale true.
class ConnectedFlag {
 public:
  explicit ConnectedFlag(std::shared_ptr<ConnectionFlag> flag) : flag_(std::move(flag)) {}
  ~ConnectedFlag() { set(false); }
  ConnectedFlag(const ConnectedFlag&) = delete;
  ConnectedFlag& operator=(const ConnectedFlag&) = delete;
  void set(bool value) { flag_->store(value); }

 private:
  std::shared_ptr<ConnectionFlag> flag_;
};

// What the task owns for its whole life.
struct WsClient {
  std::string server_url;      // what log lines show
  std::string connection_url;  // holds the key
  std::string symbol;
  bool luld = false;
  bool level1 = false;
  runtime::WatchReceiver<bool> shutdown;
  ClientChannels channels;
  WsClientTimings timings;
  std::shared_ptr<spdlog::logger> log;
  // The depth the application last asked for: the service starts every connection at its default.
  std::optional<std::int32_t> depth;
};

// After one connection attempt: wait and connect again, connect again at once (the failed subscribe has
// waited already), or end the task.
enum class Next { Reconnect, Again, End };
// After one pass of the streaming wait.
enum class Pass { Continue, Reconnect, End };

// The URL parser quotes the URL it refuses, and that one holds the key.
std::string without_key(std::string text, const WsClient& c) {
  if (c.connection_url.empty()) return text;
  for (auto at = text.find(c.connection_url); at != std::string::npos;
       at = text.find(c.connection_url, at + c.server_url.size())) {
    text.replace(at, c.connection_url.size(), c.server_url);
  }
  return text;
}

// False when the shutdown signal changed during the wait, whatever its value: the task ends.
Task<bool> wait_before_retry(WsClient& c) {
  runtime::Interval delay(co_await boost::asio::this_coro::executor, c.timings.retry_delay);
  (void)delay.poll_tick();  // an interval's first tick is immediate
  auto ev = co_await runtime::select_biased(runtime::changed(c.shutdown), runtime::tick(delay));
  co_return ev.index() == 1;
}

Task<void> open_into(websocket::ConnectOptions options, runtime::Sender<Opened> tx) {
  Opened opened = co_await websocket::Client::connect(std::move(options));
  // Once the task has stopped nobody takes it: the failed send drops the new connection with the value.
  (void)co_await tx.send(std::move(opened));
}

// The opening cannot be withdrawn halfway, so it runs as a task of its own and the client waits for its
// answer beside the shutdown signal. nullopt when the signal changed first; the opening then ends unseen
// within its time limit.
Task<std::optional<Opened>> open_racing_shutdown(WsClient& c) {
  auto channel = runtime::bounded_channel<Opened>(1);
  websocket::ConnectOptions options;
  options.url = c.connection_url;
  options.connect_timeout = c.timings.connect_timeout;
  options.send_timeout = c.timings.send_timeout;
  options.ping_interval = c.timings.ping_interval;
  options.silence_limit = c.timings.silence_limit;
  runtime::spawn(co_await boost::asio::this_coro::executor, open_into(std::move(options), std::move(channel.first)));
  auto ev = co_await runtime::select_biased(runtime::changed(c.shutdown), runtime::recv(channel.second));
  if (ev.index() == 0) co_return std::nullopt;
  auto& opened = std::get<1>(ev);
  if (!opened) co_return Opened(runtime::unexpected(websocket::Error{"the opening was dropped"}));
  co_return std::move(*opened);
}

enum class TextKind { NotJson, Ping, Status, Unknown };

TextKind kind_of(const std::string& text) {
  const auto j = runtime::json::parse_json(text);
  if (!j) return j.error() == runtime::json::kTooDeep ? TextKind::Unknown : TextKind::NotJson;
  if (!j->is_object()) return TextKind::Unknown;
  const auto type = j->find("type");
  if (type == j->end() || !type->is_string()) return TextKind::Unknown;
  if (*type == "Ping") return TextKind::Ping;
  if (*type == "Status") return TextKind::Status;
  return TextKind::Unknown;
}

Task<void> on_text(WsClient& c, websocket::Client& ws, const std::string& text) {
  switch (kind_of(text)) {
    case TextKind::NotJson:
      break;
    case TextKind::Ping:
      (void)co_await ws.send_text(ws_pong_text());
      break;
    case TextKind::Status:
      c.log->debug("L2 WS status message: {}", runtime::text::excerpt(text));
      break;
    case TextKind::Unknown:
      c.log->debug("L2 WS unknown text message: {}", runtime::text::excerpt(text));
      break;
  }
}

// The gap rule of the QUIC client, with this transport's own line. `last` is 0 until a connection's first
// non-zero number; a lower or repeated number is taken silently.
void check_ws_seq_gap(const WsClient& c, std::uint64_t got, std::uint64_t& last) {
  if (last != 0 && got > last && got - last > 1) {
    c.log->warn("L2 seq gap: {} messages missed (last={}, got={})", got - last - 1, last, got);
  }
  last = got;
}

Task<Pass> on_binary(WsClient& c, websocket::Client& ws, const std::string& data, std::uint64_t& last_seq) {
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  auto envelope = decode_l2_frame(bytes);
  if (!envelope) {
    c.log->debug("Failed to decode msgpack L2 message: {}", envelope.error().message);
    co_return Pass::Continue;
  }
  check_ws_seq_gap(c, envelope->seq, last_seq);
  ClientChannels& ch = c.channels;
  const bool receiver_gone = co_await dispatch_envelope(std::move(envelope->body), ch.depth_tx, ch.trade_tx,
                                                        ch.rt_volume_tx, ch.contract_info_tx, ch.depth_status_tx,
                                                        ch.luld_tx);
  if (!receiver_gone) co_return Pass::Continue;
  c.log->debug("Receiver dropped, closing WS");
  ws.close();
  co_return Pass::End;
}

Task<Pass> on_incoming(WsClient& c, websocket::Client& ws, std::optional<websocket::Incoming>& in,
                       std::uint64_t& last_seq) {
  if (!in || std::holds_alternative<websocket::Closed>(*in)) co_return Pass::Reconnect;
  if (const auto* error = std::get_if<websocket::Error>(&*in)) {
    c.log->error("L2 WS error: {}", error->message);
    co_return Pass::Reconnect;
  }
  const auto& message = std::get<websocket::Message>(*in);
  if (message.kind == websocket::FrameKind::Text) {
    co_await on_text(c, ws, message.data);
    co_return Pass::Continue;
  }
  co_return co_await on_binary(c, ws, message.data, last_seq);
}

Task<void> send_depth(WsClient& c, websocket::Client& ws, std::int32_t depth) {
  auto sent = co_await ws.send_text(ws_set_depth_text(c.symbol, depth));
  if (!sent) {
    c.log->warn("L2 WS: failed to send set_depth: {}", sent.error().message);
  } else {
    c.log->debug("L2 WS: sent set_depth {} for {}", depth, c.symbol);
  }
}

Task<void> on_command(WsClient& c, websocket::Client& ws, const DepthCommand& command) {
  c.depth = command.depth;
  co_await send_depth(c, ws, command.depth);
}

Pass on_shutdown_change(WsClient& c, websocket::Client& ws) {
  if (!runtime::stop_raised(c.shutdown)) return Pass::Continue;
  c.log->info("L2 WS task: shutdown signal for {}, closing", c.symbol);
  // The server's answer is not awaited: the connection finishes its closing handshake on its own.
  ws.close();
  return Pass::End;
}

// Each pass serves one of the shutdown signal, a depth command or a message, and runs to its end before
// the next: a full data channel holds back the reading of the websocket.
Task<Next> stream(WsClient& c, websocket::Client& ws) {
  std::uint64_t last_seq = 0;
  bool commands_open = true;
  for (;;) {
    Pass pass = Pass::Continue;
    if (commands_open) {
      auto ev = co_await runtime::select_biased(runtime::changed(c.shutdown), runtime::recv(c.channels.command_rx),
                                                runtime::recv(ws.incoming()));
      if (ev.index() == 0) {
        pass = on_shutdown_change(c, ws);
      } else if (ev.index() == 1) {
        if (const auto& command = std::get<1>(ev)) {
          co_await on_command(c, ws, *command);
        } else {
          // A level-1 session drops its command sender at once; the connection goes on without it.
          c.log->debug("L2 WS: command channel closed for {}", c.symbol);
          commands_open = false;
        }
      } else {
        pass = co_await on_incoming(c, ws, std::get<2>(ev), last_seq);
      }
    } else {
      auto ev = co_await runtime::select_biased(runtime::changed(c.shutdown), runtime::recv(ws.incoming()));
      if (ev.index() == 0) {
        pass = on_shutdown_change(c, ws);
      } else {
        pass = co_await on_incoming(c, ws, std::get<1>(ev), last_seq);
      }
    }
    if (pass == Pass::Reconnect) co_return Next::Reconnect;
    if (pass == Pass::End) co_return Next::End;
  }
}

// One connection from its opening to its end; the websocket is dropped (without a Close) on return.
Task<Next> attempt(WsClient& c, ConnectedFlag& connected) {
  std::optional<Opened> opened = co_await open_racing_shutdown(c);
  if (!opened) {
    c.log->info("L2 WS task: shutdown during connect for {}", c.symbol);
    co_return Next::End;
  }
  if (!opened->has_value()) {
    c.log->warn("L2 WS connect failed ({}): {}", c.server_url, without_key(opened->error().message, c));
    co_return Next::Reconnect;
  }
  websocket::Client& ws = **opened;

  auto subscribed = co_await ws.send_text(ws_subscribe_text(c.symbol, c.level1));
  if (!subscribed) {
    c.log->warn("L2 WS subscribe send failed: {}", subscribed.error().message);
    const bool waited = co_await wait_before_retry(c);
    co_return waited ? Next::Again : Next::End;
  }
  if (c.luld) {
    auto luld = co_await ws.send_text(ws_subscribe_luld_text(c.symbol));
    if (!luld) c.log->warn("L2 WS LULD subscribe send failed: {}", luld.error().message);
  }
  if (c.depth && *c.depth != kServiceDefaultDepth) co_await send_depth(c, ws, *c.depth);
  // Before any record of this connection. Without a depth reader (level 1) the marker has nowhere to go,
  // which ends nothing.
  DepthUpdate reset = book_reset();
  (void)co_await c.channels.depth_tx.send(std::move(reset));
  connected.set(true);
  c.log->info("{} WS connected, subscribed to {}{}", c.level1 ? "L1" : "L2", c.symbol,
              c.luld ? " (with LULD)" : "");

  const Next next = co_await stream(c, ws);
  connected.set(false);
  co_return next;
}

Task<void> ws_client_task(WsClient c) {
  ConnectedFlag connected(c.channels.connected);
  for (;;) {
    if (runtime::stop_raised(c.shutdown)) {
      c.log->info("L2 WS task: shutdown before connect for {}", c.symbol);
      co_return;
    }
    const Next next = co_await attempt(c, connected);
    if (next == Next::End) co_return;
    if (next == Next::Reconnect) {
      c.log->info("L2 WS disconnected for {}, reconnecting in 5s...", c.symbol);
      if (!co_await wait_before_retry(c)) co_return;
    }
  }
}

}  // namespace

MarketDataHandle spawn_ws_client(boost::asio::any_io_executor ex, std::string server_url, std::string symbol,
                                 std::optional<std::string> api_key, bool luld, bool level1,
                                 runtime::WatchReceiver<bool> shutdown, WsClientTimings timings) {
  auto channels = create_market_data_channels();
  WsClient c{.server_url = std::move(server_url),
             .connection_url = {},
             .symbol = std::move(symbol),
             .luld = luld,
             .level1 = level1,
             .shutdown = std::move(shutdown),
             .channels = std::move(channels.second),
             .timings = timings,
             .log = detail::log_target("depthscope::ws_client")};
  c.connection_url = ws_connection_url(c.server_url, api_key);
  runtime::spawn(ex, ws_client_task(std::move(c)));
  return std::move(channels.first);
}

}  // namespace orvane::depthscope
