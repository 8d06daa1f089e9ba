#include "depthscope/clients/tunnel_client.hpp"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "depthscope/clients/quic_url.hpp"
#include "depthscope/clients/service_commands.hpp"
#include "log_target.hpp"
#include "net/quic/connection.hpp"
#include "net/sockets/close_on_exec.hpp"
#include "quic_read_line.hpp"
#include "runtime/text/excerpt.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/join_handle.hpp"

namespace orvane::depthscope {
namespace {

namespace quic = net::quic;
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using runtime::Task;
using runtime::unexpected;
template <class T>
using Result = runtime::Result<T, std::string>;

constexpr std::string_view kAlpn = "quillmark-tunnel";
constexpr std::size_t kCopyBuffer = 8 * 1024;

std::shared_ptr<spdlog::logger> log() {
  return detail::log_target("depthscope::tunnel_client");
}

struct TunnelInputs {
  std::string quic_url;
  std::string api_key;
  std::string service;
  TunnelLimits limits;
};

// A live connection together with the stream it was authorised on: the server may tie the
// authorisation to that stream, so it stays open, and it goes with its connection instead of outliving it.
struct TunnelLink {
  quic::Connection connection;
  quic::Stream auth_stream;
};

struct SharedConnectionState {
  runtime::AsyncMutex<std::optional<TunnelLink>> slot;
  // Raised before the stop waits for the lock: a session queued behind a running attempt must not
  // connect anew for a tunnel that is gone.
  std::atomic<bool> stopped{false};
};
using SharedConnection = std::shared_ptr<SharedConnectionState>;

std::string seconds_text(std::chrono::milliseconds limit) {
  return fmt::format("{:g}s", static_cast<double>(limit.count()) / 1000.0);
}

template <class T>
Task<std::optional<Result<T>>> boxed(Task<Result<T>> work) {
  co_return co_await std::move(work);
}

// `work`, or `timed_out` once `limit` has passed; the losing wait is withdrawn.
template <class T>
Task<Result<T>> within(std::chrono::milliseconds limit, Task<Result<T>> work, std::string timed_out) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto first = co_await (boxed(std::move(work)) || timer.async_wait(asio::use_awaitable));
  if (first.index() == 1) co_return unexpected(std::move(timed_out));
  co_return std::move(*std::get<0>(first));
}

std::string service_request_line(std::string_view service) {
  using Json = nlohmann::ordered_json;
  return Json{{"service", std::string(service)}}.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

Task<Result<quic::Connection>> open_quic(const QuicTarget& target, asio::ip::udp::endpoint address) {
  auto ex = co_await asio::this_coro::executor;
  auto conn = quic::Connection::connect(ex, address, quic::ClientOptions{std::string(kAlpn), target.server_name});
  if (!conn) co_return unexpected(conn.error());
  if (auto hs = co_await conn->handshake(); !hs) co_return unexpected(hs.error());
  co_return std::move(*conn);
}

Task<Result<quic::Stream>> authorise(quic::Connection& conn, const std::string& api_key) {
  auto stream = co_await conn.open_bidi_stream();
  if (!stream) co_return unexpected(stream.error());
  if (auto w = co_await stream->write(auth_line(api_key)); !w) co_return unexpected(w.error());
  auto reply = co_await detail::read_line(*stream);
  if (!reply) co_return unexpected(reply.error());
  if (!auth_reply_accepted(*reply)) co_return unexpected("Tunnel auth failed: " + runtime::text::excerpt(*reply));
  co_return std::move(*stream);
}

// Runs under the slot's lock: one attempt at a time per tunnel.
Task<Result<TunnelLink>> connect_tunnel_quic(const TunnelInputs& in) {
  auto target = parse_quic_url(in.quic_url);
  if (!target) co_return unexpected(target.error());
  auto address = co_await within(in.limits.connect, resolve_quic_target(*target),
                                 "Tunnel QUIC connect timed out after " + seconds_text(in.limits.connect));
  if (!address) co_return unexpected(address.error());
  log()->info("Tunnel connecting to {} ({})", in.quic_url, address_text(*address));
  auto conn = co_await within(in.limits.connect, open_quic(*target, *address),
                              "Tunnel QUIC connect timed out after " + seconds_text(in.limits.connect));
  if (!conn) co_return unexpected(conn.error());
  log()->info("Tunnel QUIC connected to {}", address_text(*address));
  auto auth = co_await within(in.limits.auth, authorise(*conn, in.api_key),
                              "Tunnel auth timed out after " + seconds_text(in.limits.auth));
  if (!auth) co_return unexpected(auth.error());
  log()->info("Tunnel authenticated with {}", in.quic_url);
  co_return TunnelLink{std::move(*conn), std::move(*auth)};
}

Task<Result<quic::Connection>> acquire_tunnel_connection(const TunnelInputs& in, const SharedConnection& shared) {
  auto link = co_await shared->slot.lock();
  if (shared->stopped.load()) co_return unexpected(std::string("Tunnel stopped"));
  if (*link && !(*link)->connection.close_reason()) co_return (*link)->connection;
  if (*link) log()->info("Tunnel QUIC connection lost, reconnecting...");
  auto fresh = co_await connect_tunnel_quic(in);
  // A failed attempt leaves a closed connection stored: the next local connection tries again.
  if (!fresh) co_return unexpected(fresh.error());
  // The replaced link takes its authorisation stream with it.
  *link = std::move(*fresh);
  co_return (*link)->connection;
}

Task<Result<quic::Stream>> request_service(quic::Connection& conn, const std::string& service) {
  auto stream = co_await conn.open_bidi_stream();
  if (!stream) co_return unexpected(std::string("Failed to open tunnel stream"));
  if (auto w = co_await stream->write(service_request_line(service)); !w) {
    co_return unexpected(std::string("Failed to send service request"));
  }
  // Read a byte at a time: what the server sends right after the line already belongs to the TCP client.
  auto reply = co_await detail::read_line(*stream);
  if (!reply) co_return unexpected(reply.error());
  if (!service_reply_accepted(*reply)) co_return unexpected("Tunnel handshake failed: " + runtime::text::excerpt(*reply));
  co_return std::move(*stream);
}

// One direction's outcome, in the form the closing log line shows.
struct CopyOutcome {
  std::size_t bytes = 0;
  std::optional<std::string> error;
  std::string text() const { return error ? fmt::format("Err({})", *error) : fmt::format("Ok({})", bytes); }
};

Task<CopyOutcome> tcp_to_quic(tcp::socket& socket, quic::Stream& stream) {
  CopyOutcome out;
  std::array<std::uint8_t, kCopyBuffer> buf;
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) break;
    if (ec) {
      out.error = ec.message();
      break;
    }
    if (auto w = co_await stream.write(std::span<const std::uint8_t>(buf.data(), n)); !w) {
      out.error = w.error();
      break;
    }
    out.bytes += n;
  }
  (void)stream.finish();
  co_return out;
}

Task<CopyOutcome> quic_to_tcp(quic::Stream& stream, tcp::socket& socket) {
  CopyOutcome out;
  std::array<std::uint8_t, kCopyBuffer> buf;
  for (;;) {
    auto n = co_await stream.read_some(buf);
    if (!n) {
      out.error = n.error();
      break;
    }
    if (*n == 0) break;
    auto [ec, written] =
        co_await asio::async_write(socket, asio::buffer(buf.data(), *n), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      out.error = ec.message();
      break;
    }
    out.bytes += written;
  }
  boost::system::error_code ignored;
  if (out.error) {
    // The far end is gone (the stream was reset, the connection closed or stopped): a local client that
    // only waits would otherwise keep its half of the session open forever.
    socket.shutdown(tcp::socket::shutdown_both, ignored);
  } else {
    socket.shutdown(tcp::socket::shutdown_send, ignored);
  }
  co_return out;
}

Task<Result<void>> run_tunnel_session(tcp::socket& socket, const std::string& peer, const TunnelInputs& in,
                                      const SharedConnection& slot) {
  auto conn = co_await acquire_tunnel_connection(in, slot);
  if (!conn) co_return unexpected(conn.error());
  auto stream = co_await within(in.limits.handshake, request_service(*conn, in.service),
                                "Tunnel handshake timed out after " + seconds_text(in.limits.handshake));
  if (!stream) co_return unexpected(stream.error());
  log()->debug("Tunnel established: {} -> {} (service: {})", peer, in.quic_url, in.service);
  // Each direction runs to its own end: a half-close on one side leaves the other flowing.
  auto [up, down] = co_await (tcp_to_quic(socket, *stream) && quic_to_tcp(*stream, socket));
  log()->debug("Tunnel closed: {} (tcp->quic: {}, quic->tcp: {})", peer, up.text(), down.text());
  co_return Result<void>();
}

Task<void> tunnel_session(tcp::socket socket, std::string peer, std::shared_ptr<const TunnelInputs> in,
                          SharedConnection slot) {
  auto outcome = co_await run_tunnel_session(socket, peer, *in, slot);
  if (!outcome) log()->warn("Tunnel session from {} ended: {}", peer, outcome.error());
}

std::string endpoint_text(const tcp::endpoint& e) {
  return e.address().is_v6() ? fmt::format("[{}]:{}", e.address().to_string(), e.port())
                             : fmt::format("{}:{}", e.address().to_string(), e.port());
}

Task<void> close_on_stop(const SharedConnection& shared) {
  shared->stopped.store(true);
  // Waits for an attempt under way, so that the connection it makes is closed too.
  auto link = co_await shared->slot.lock();
  auto taken = std::exchange(*link, std::nullopt);
  if (taken) taken->connection.close(0, "shutdown");
}

Task<void> tunnel_accept_loop(tcp::acceptor listener, std::shared_ptr<const TunnelInputs> in,
                              runtime::WatchReceiver<bool> stop, SharedConnection slot) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    // The stop is looked at before the listener, so a pending stop wins over a waiting connection.
    if (stop.has_changed() || stop.is_closed()) {
      if (runtime::stop_raised(stop)) break;
      (void)stop.borrow_and_update();
    }
    // Waited for, then taken with close-on-exec: Asio's accept would leave the local connection open in
    // every process the web view starts. A connection left waiting when the stop wins is refused as the
    // listener closes.
    auto first = co_await (stop.changed() ||
                           listener.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable)));
    if (first.index() == 0) {
      if (runtime::stop_raised(stop)) break;
      continue;
    }
    tcp::socket socket(ex);
    auto [ec] = std::get<1>(first);
    if (!ec) ec = net::accept_close_on_exec(listener, socket);
    if (ec == asio::error::would_block) continue;
    if (ec) {
      // The listener is closed as the loop ends: local clients are refused from here on, which is how
      // the broker side sees this tunnel is gone. The shared connection serves the sessions still running.
      log()->warn("Tunnel accept error: {}", ec.message());
      co_return;
    }
    boost::system::error_code peer_ec;
    const auto peer = socket.remote_endpoint(peer_ec);
    const std::string peer_text = peer_ec ? std::string("unknown peer") : endpoint_text(peer);
    log()->debug("Tunnel accepted TCP from {}", peer_text);
    (void)runtime::spawn(ex, tunnel_session(std::move(socket), peer_text, in, slot));
  }
  log()->info("Tunnel accept loop shutting down");
  listener.close();
  co_await close_on_stop(slot);
}

}  // namespace

Task<Result<tcp::endpoint>> start_tunnel(std::string quic_url, std::string api_key, std::string service,
                                         runtime::WatchReceiver<bool> stop_signal, TunnelLimits limits) {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor listener(ex);
  boost::system::error_code ec;
  const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  ec = net::open_close_on_exec(listener, loopback.protocol());
  // Taken from only when readable, never waited on in accept4.
  if (!ec) listener.non_blocking(true, ec);
  if (!ec) listener.bind(loopback, ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return unexpected("Failed to bind tunnel listener: " + ec.message());
  const auto local = listener.local_endpoint(ec);
  if (ec) co_return unexpected(ec.message());
  log()->info("Tunnel listener bound on {}", endpoint_text(local));
  auto in = std::make_shared<const TunnelInputs>(
      TunnelInputs{std::move(quic_url), std::move(api_key), std::move(service), limits});
  auto slot = std::make_shared<SharedConnectionState>();
  (void)runtime::spawn(ex, tunnel_accept_loop(std::move(listener), std::move(in), std::move(stop_signal),
                                              std::move(slot)));
  co_return local;
}

}  // namespace orvane::depthscope
