/*
 * Keeps a market data session with a QUIC service alive and feeds what it receives into the
 * application's channels. A background task runs one session after another, pausing between them,
 * until the stop signal ends it. A session connects, authenticates, subscribes and then handles
 * one event at a time: stop, depth command, datagram or incoming stream. Frames from datagrams and
 * streams meet in one delivery step, which checks their sequence and dispatches them. The last
 * requested depth and the state of the command channel outlive a session, so a reconnect takes up
 * where the previous connection left off.
 */
#include "depthscope/clients/quic_client.hpp"

#include <array>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "depthscope/book_reset.hpp"
#include "depthscope/clients/l2_dispatch.hpp"
#include "depthscope/clients/quic_url.hpp"
#include "depthscope/clients/service_commands.hpp"
#include "depthscope/l2_message.hpp"
#include "log_target.hpp"
#include "net/quic/connection.hpp"
#include "quic_read_line.hpp"
#include "runtime/text/excerpt.hpp"
#include "runtime/join_handle.hpp"
#include "runtime/select.hpp"

namespace orvane::depthscope {
namespace {

namespace quic = net::quic;
using runtime::Task;
using runtime::unexpected;
using SessionResult = runtime::Result<void, std::string>;

// Offered during the TLS handshake as the application protocol, so it has to be one the service
// accepts.
constexpr std::string_view kAlpn = "quillmark-l2";
constexpr auto kRetryWait = std::chrono::seconds(3);

struct ClientInputs {
  std::string quic_url;
  std::string symbol;
  std::string api_key;
  bool luld = false;
  bool level1 = false;
};

std::shared_ptr<spdlog::logger> log() {
  return detail::log_target("depthscope::quic_client");
}

// One receive-loop event, whichever branches the wait had.
using LoopEvent = std::variant<runtime::Result<void, runtime::WatchClosed>, std::optional<DepthCommand>,
                               quic::Result<quic::Bytes>, quic::Result<quic::Stream>>;

// What one connection leaves to the next.
struct Carried {
  // Goes false once the command channel has closed. Later waits then leave that branch out; a
  // closed channel would be ready at every wait and, ranking above the data, would keep datagrams
  // and streams from being read.
  bool commands_open = true;
  // The depth the application last asked for: the service starts every connection at its default.
  std::optional<std::int32_t> depth;
};

// One connection attempt and, if it succeeds, the life of that connection. The sequence counter
// belongs to the session, while the two carried fields are references into the task's state, so
// changes made here reach the next session.
class QuicSession {
 public:
  QuicSession(const ClientInputs& in, ClientChannels& ch, runtime::WatchReceiver<bool>& shutdown, Carried& carried)
      : in_(in), ch_(ch), shutdown_(shutdown), commands_open_(carried.commands_open), depth_(carried.depth) {}

  // An empty success means the session ended without an error: a stop, or a delivery that asked to
  // end. Every failure comes back as text for the caller to log. The steps are strictly ordered,
  // because the command stream carries the authentication line and its reply before any
  // subscription.
  Task<SessionResult> run() {
    auto target = parse_quic_url(in_.quic_url);
    if (!target) co_return unexpected(target.error());
    auto address = co_await resolve_quic_target(*target);
    if (!address) co_return unexpected(address.error());

    auto ex = co_await boost::asio::this_coro::executor;
    auto conn = quic::Connection::connect(ex, *address, quic::ClientOptions{std::string(kAlpn), target->server_name});
    if (!conn) co_return unexpected(conn.error());
    // A stop during the handshake ends the attempt as a clean one, whatever the new value.
    auto hs = co_await runtime::select_biased(runtime::changed(shutdown_), quic::handshake_done(*conn));
    if (hs.index() == 0) co_return SessionResult();
    if (auto& done = std::get<1>(hs); !done) co_return unexpected(done.error());
    log()->info("L2 QUIC: connected to {}", address_text(*address));

    auto opened = co_await conn->open_bidi_stream();
    if (!opened) co_return unexpected(opened.error());
    quic::Stream& commands = *opened;
    if (auto w = co_await commands.write(auth_line(in_.api_key)); !w) co_return unexpected(w.error());
    auto reply = co_await detail::read_line(commands);
    if (!reply) co_return unexpected(reply.error());
    if (!auth_reply_accepted(*reply)) co_return unexpected("QUIC auth failed: " + runtime::text::excerpt(*reply));
    // The bands are asked for only once the symbol itself is subscribed.
    if (auto w = co_await commands.write(subscribe_line(in_.symbol, in_.level1)); !w) co_return unexpected(w.error());
    if (in_.luld) {
      if (auto w = co_await commands.write(subscribe_luld_line(in_.symbol)); !w) co_return unexpected(w.error());
    }
    // A depth equal to the service's default needs no line, since the new connection already
    // starts there. Commands still waiting in the channel are read later by the receive loop and
    // so override this value.
    if (depth_ && *depth_ != kServiceDefaultDepth) co_await send_depth(commands, *depth_);
    // Raised only after the authentication was accepted and the subscription lines were written;
    // the task lowers it once this session returns.
    ch_.connected->store(true);
    log()->info("{} QUIC: authenticated and subscribed to {}{}", in_.level1 ? "L1" : "L2", in_.symbol,
                in_.luld ? " (with LULD)" : "");
    last_seq_ = 0;
    // The new connection's snapshot starts the ladder over; a depth reader that has gone is no reason to stop.
    (void)co_await ch_.depth_tx.send(book_reset());
    // No market data frame is read before this point, so no row of the new ladder can enter the
    // depth channel ahead of the reset.
    co_return co_await receive_loop(*conn, commands);
  }

 private:
  // Fixed order when several are ready: the stop, then commands, then datagrams, then streams.
  Task<LoopEvent> next_event(quic::Connection& conn) {
    // The two waits number their results differently, so the event is filled by explicit index.
    // Without the command branch a datagram is result 1 of the wait but still alternative 2 here,
    // and a stream is result 2 but alternative 3.
    LoopEvent ev;
    if (commands_open_) {
      auto r = co_await runtime::select_biased(runtime::changed(shutdown_), runtime::recv(ch_.command_rx),
                                               quic::datagram(conn), quic::uni_stream(conn));
      switch (r.index()) {
        case 0:
          ev.emplace<0>(std::move(std::get<0>(r)));
          break;
        case 1:
          ev.emplace<1>(std::move(std::get<1>(r)));
          break;
        case 2:
          ev.emplace<2>(std::move(std::get<2>(r)));
          break;
        default:
          ev.emplace<3>(std::move(std::get<3>(r)));
          break;
      }
    } else {
      auto r =
          co_await runtime::select_biased(runtime::changed(shutdown_), quic::datagram(conn), quic::uni_stream(conn));
      switch (r.index()) {
        case 0:
          ev.emplace<0>(std::move(std::get<0>(r)));
          break;
        case 1:
          ev.emplace<2>(std::move(std::get<1>(r)));
          break;
        default:
          ev.emplace<3>(std::move(std::get<2>(r)));
          break;
      }
    }
    co_return ev;
  }

  // Each event is finished before the next wait. While a delivery waits on an application channel,
  // neither commands nor the stop signal are looked at.
  Task<SessionResult> receive_loop(quic::Connection& conn, quic::Stream& commands) {
    for (;;) {
      LoopEvent ev = co_await next_event(conn);
      if (ev.index() == 0) {
        // The signal can change without asking for a stop; such a change is passed over.
        if (!runtime::stop_raised(shutdown_)) continue;
        log()->info("L2 QUIC: shutdown signal for {}", in_.symbol);
        conn.close(0, "shutdown");
        co_return SessionResult();
      }
      if (ev.index() == 1) {
        auto& command = std::get<1>(ev);
        // An empty result means the sending side is gone, not that there is no command right now.
        if (!command) {
          log()->debug("L2 QUIC: command channel closed for {}", in_.symbol);
          commands_open_ = false;
          continue;
        }
        // Remembered before the write, so if the write fails the next connection still asks for
        // this depth.
        depth_ = command->depth;
        co_await send_depth(commands, command->depth);
        continue;
      }
      if (ev.index() == 2) {
        auto& datagram = std::get<2>(ev);
        if (!datagram) {
          log()->error("QUIC datagram read error: {}", datagram.error());
          // An error here ends the session and leads to a reconnect, whereas a datagram that
          // merely fails to decode is skipped.
          co_return unexpected("QUIC datagram read error: " + datagram.error());
        }
        auto frame = decode_l2_frame(*datagram);
        if (!frame) {
          log()->debug("Failed to decode QUIC datagram: {}", frame.error().message);
          continue;
        }
        if (co_await deliver(std::move(*frame))) co_return SessionResult();
        continue;
      }
      auto& stream = std::get<3>(ev);
      if (!stream) {
        log()->error("QUIC uni stream accept error: {}", stream.error());
        co_return unexpected("QUIC uni stream accept error: " + stream.error());
      }
      if (co_await read_stream_frame(*stream)) co_return SessionResult();
    }
  }

  // A failed write leaves the connection to the receive loop, which sees it gone.
  Task<void> send_depth(quic::Stream& commands, std::int32_t depth) {
    auto sent = co_await commands.write(set_depth_line(in_.symbol, depth));
    if (sent) {
      log()->debug("L2 QUIC: sent set_depth {} for {}", depth, in_.symbol);
    } else {
      log()->warn("L2 QUIC: failed to send set_depth: {}", sent.error());
    }
  }

  // True when the application no longer takes depth, trades or volume.
  Task<bool> read_stream_frame(quic::Stream& stream) {
    // Each stream carries a four-byte length, most significant byte first, and then the payload.
    // The bytes 0, 0, 1, 2 give 1 * 256 + 2 = 258.
    std::array<std::uint8_t, 4> prefix{};
    // False means carry on: a failed read gives up this stream only, and the receive loop goes on
    // with the connection.
    if (!co_await stream.read_exact(prefix)) co_return false;
    const std::uint32_t length = (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
                                 (std::uint32_t{prefix[2]} << 8) | std::uint32_t{prefix[3]};
    // Checked before the buffer is allocated, so a wrong prefix cannot demand up to 4 GiB. A
    // payload of exactly the limit is still accepted.
    if (length > kMaxStreamFrame) {
      log()->warn("QUIC reliable stream payload too large: {} bytes", length);
      co_return false;
    }
    std::vector<std::uint8_t> payload(length);
    if (!co_await stream.read_exact(payload)) co_return false;
    auto frame = decode_l2_frame(payload);
    if (!frame) {
      log()->debug("Failed to decode QUIC stream payload: {}", frame.error().message);
      co_return false;
    }
    co_return co_await deliver(std::move(*frame));
  }

  // Datagrams and streams share one sequence counter, and the check runs before the body is moved
  // out of the frame.
  Task<bool> deliver(L2Envelope frame) {
    check_seq_gap(frame.seq, last_seq_);
    co_return co_await dispatch_envelope(std::move(frame.body), ch_.depth_tx, ch_.trade_tx, ch_.rt_volume_tx,
                                         ch_.contract_info_tx, ch_.depth_status_tx, ch_.luld_tx);
  }

  // These refer to objects in the frame of the task that creates the session, so a session must
  // not outlive that task.
  const ClientInputs& in_;
  ClientChannels& ch_;
  runtime::WatchReceiver<bool>& shutdown_;
  bool& commands_open_;
  std::optional<std::int32_t>& depth_;
  std::uint64_t last_seq_ = 0;
};

// Waits out the retry pause; true when the stop signal changed (or went away) meanwhile.
Task<bool> stopped_during_wait(runtime::WatchReceiver<bool>& shutdown) {
  auto ex = co_await boost::asio::this_coro::executor;
  runtime::Interval pause(ex, kRetryWait);
  (void)co_await runtime::select_biased(runtime::tick(pause));  // the immediate first tick
  // The stop is listed first, so it wins when the pause runs out at the same moment.
  auto ev = co_await runtime::select_biased(runtime::changed(shutdown), runtime::tick(pause));
  co_return ev.index() == 0;
}

// Takes its arguments by value so that the coroutine's frame owns them for as long as sessions
// refer to them. A clean end and an error are treated alike apart from the log line: both lead to
// the pause and a new session unless a stop was raised.
Task<void> quic_client_task(ClientInputs in, ClientChannels ch, runtime::WatchReceiver<bool> shutdown) {
  Carried carried;
  for (;;) {
    if (runtime::stop_raised(shutdown)) {
      log()->info("L2 QUIC task: shutdown before connect for {}", in.symbol);
      co_return;
    }
    QuicSession session(in, ch, shutdown, carried);
    auto outcome = co_await session.run();
    if (outcome) {
      log()->info("L2 QUIC: clean disconnect for {}", in.symbol);
    } else {
      log()->warn("L2 QUIC connection error for {}: {}", in.symbol, outcome.error());
    }
    // Lowered after every attempt, including those that failed before raising it.
    ch.connected->store(false);
    if (runtime::stop_raised(shutdown)) co_return;
    log()->info("L2 QUIC disconnected for {}, reconnecting in 3s...", in.symbol);
    if (co_await stopped_during_wait(shutdown)) co_return;
  }
}

}  // namespace

// Returns the application's end at once, before any connection exists; data and the connected flag
// follow later. The result of the spawn is not kept, so the shutdown signal is the means of ending
// the task.
MarketDataHandle spawn_quic_client(boost::asio::any_io_executor ex, std::string quic_url, std::string symbol,
                                   std::optional<std::string> api_key, bool luld, bool level1,
                                   runtime::WatchReceiver<bool> shutdown) {
  auto [handle, channels] = create_market_data_channels();
  ClientInputs in{std::move(quic_url), std::move(symbol), api_key.value_or(std::string()), luld, level1};
  (void)runtime::spawn(ex, quic_client_task(std::move(in), std::move(channels), std::move(shutdown)));
  return std::move(handle);
}

}  // namespace orvane::depthscope
