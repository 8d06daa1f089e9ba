/*
 * Runs a QUIC server on loopback that plays the far end of a tunnel, as coroutines on the caller's
 * runtime. Connections take their scripts in order of arrival; the first stream of each carries a
 * login line, and every later stream opens with a service line. A service stream the script
 * answers is then relayed to a TCP endpoint, if one was given, or read to its end and echoed.
 * Coroutines share ownership of the state, so it can outlive the server object, and its mutex
 * guards what tests read while they run.
 */
#include "testkit/tunnel/fake_tunnel_server.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <mutex>

#include "net/quic/connection.hpp"
#include "net/sockets/close_on_exec.hpp"
#include "runtime/join_handle.hpp"

namespace orvane::testkit {

namespace quic = net::quic;
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using runtime::Task;

// Shared by the coroutines serving the connection and the accessors; `auth_lines` is guarded by
// the mutex in State.
struct TunnelConnectionRecord {
  quic::Connection conn;
  quic::Stream auth_stream;  // held open, as a real server would for the authorised session
  std::vector<std::string> auth_lines;
};

// The scripts, relay endpoint and port are set before the accept loop is spawned and do not change
// afterwards, so they are read without the lock. The lists and `stopped` need it.
struct FakeTunnelServer::State {
  runtime::Runtime* rt = nullptr;
  quic::Server server;
  std::vector<FakeTunnelScript> scripts;
  std::optional<tcp::endpoint> relay_to;
  std::uint16_t port = 0;
  mutable std::mutex m;
  std::vector<std::shared_ptr<TunnelConnectionRecord>> connections;
  std::vector<std::string> service_lines;
  std::vector<std::string> echoed;
  bool stopped = false;

  // The last script serves all further connections: with two scripts, connection 0 gets the first
  // and connections 1 and 5 both get the second. The list must not be empty, or size() - 1 would
  // wrap; start ensures that.
  const FakeTunnelScript& script_for(std::size_t i) const { return scripts[std::min(i, scripts.size() - 1)]; }
  // Returns shared ownership, so the caller can use the record after the lock is released; null
  // for an index not yet connected.
  std::shared_ptr<TunnelConnectionRecord> record(std::size_t i) const {
    std::lock_guard lk(m);
    return i < connections.size() ? connections[i] : nullptr;
  }
};

namespace {

using State = FakeTunnelServer::State;

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Reads up to the first line feed; what came after it in the same read is left in `rest`.
Task<std::optional<std::string>> first_line(quic::Stream& stream, std::string& rest) {
  std::array<std::uint8_t, 4096> buf;
  for (;;) {
    // The search comes before the read, so bytes already in `rest` are used first. If "a\nbc"
    // arrives in one read, the result is "a" and `rest` keeps "bc". A stream that ends before a
    // line feed gives nullopt.
    if (auto nl = rest.find('\n'); nl != std::string::npos) {
      std::string line = rest.substr(0, nl);
      rest.erase(0, nl + 1);
      co_return line;
    }
    auto n = co_await stream.read_some(buf);
    if (!n || *n == 0) co_return std::nullopt;
    rest.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

// Arguments are taken by value because this runs as a spawned task that outlives the call that
// made it.
Task<void> serve_auth(std::shared_ptr<State> st, std::shared_ptr<TunnelConnectionRecord> rec, FakeTunnelScript script) {
  std::string rest;
  auto line = co_await first_line(rec->auth_stream, rest);
  if (!line) co_return;
  {
    std::lock_guard lk(st->m);
    rec->auth_lines.push_back(*line);
  }
  if (script.answer_auth) (void)co_await rec->auth_stream.write(script.auth_reply + "\n");
}

Task<void> quic_into_tcp(quic::Stream& stream, tcp::socket& socket) {
  std::array<std::uint8_t, 8192> buf;
  for (;;) {
    auto n = co_await stream.read_some(buf);
    if (!n || *n == 0) break;
    auto [ec, written] = co_await asio::async_write(socket, asio::buffer(buf.data(), *n), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
  // Passes the client's end of data on as a TCP half-close, so the TCP peer sees the end and can
  // still send its answer.
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

Task<void> tcp_into_quic(tcp::socket& socket, quic::Stream& stream) {
  std::array<std::uint8_t, 8192> buf;
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    if (!co_await stream.write(std::span<const std::uint8_t>(buf.data(), n))) break;
  }
  (void)stream.finish();
}

// Owns the stream for the whole relay. Bytes in `rest` arrived along with the service line and
// must reach the TCP peer before anything read later.
Task<void> relay(quic::Stream stream, std::string rest, tcp::endpoint to) {
  tcp::socket socket(co_await asio::this_coro::executor);
  // Close-on-exec like the program's own sockets, so that what a child of a test inherits is the program's.
  if (net::open_close_on_exec(socket, to.protocol())) co_return;
  auto [ec] = co_await socket.async_connect(to, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  if (!rest.empty()) {
    auto [wec, n] = co_await asio::async_write(socket, asio::buffer(rest), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
  }
  // Waits for both directions. Each loop reports errors by returning rather than throwing, so the
  // end of one does not cancel the other and half-closed traffic still drains.
  co_await (quic_into_tcp(stream, socket) && tcp_into_quic(socket, stream));
  (void)co_await stream.delivered();
}

Task<void> serve_service(std::shared_ptr<State> st, quic::Stream stream, FakeTunnelScript script) {
  std::string rest;
  auto line = co_await first_line(stream, rest);
  if (!line) co_return;
  {
    std::lock_guard lk(st->m);
    st->service_lines.push_back(*line);
  }
  if (!script.answer_service) {
    // Silent: hold the stream until the client gives up.
    std::array<std::uint8_t, 256> buf;
    while (true) {
      auto n = co_await stream.read_some(buf);
      if (!n || *n == 0) co_return;
    }
  }
  // `after_reply` goes out in the same write as the reply line, so a client may receive bytes
  // beyond the line feed in the read that completes the line.
  if (!co_await stream.write(script.service_reply + "\n" + script.after_reply)) co_return;
  if (st->relay_to) {
    co_await relay(std::move(stream), std::move(rest), *st->relay_to);
    co_return;
  }
  std::array<std::uint8_t, 4096> buf;
  for (;;) {
    auto n = co_await stream.read_some(buf);
    // A failed read gives up with nothing recorded, while a read of zero bytes is the client's
    // orderly end and leads to the echo.
    if (!n) co_return;
    if (*n == 0) break;
    // `rest` may already hold bytes that came with the service line, so they are part of the echo.
    rest.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  {
    std::lock_guard lk(st->m);
    st->echoed.push_back(rest);
  }
  // Answered only after the client's end: data still flows back over a half-closed stream.
  if (!co_await stream.write("echo:" + rest)) co_return;
  (void)stream.finish();
  (void)co_await stream.delivered();
}

Task<void> serve(std::shared_ptr<State> st, std::shared_ptr<TunnelConnectionRecord> rec, FakeTunnelScript script) {
  auto auth = co_await rec->conn.accept_bidi_stream();
  if (!auth) co_return;
  // Stored before the login task is spawned, since that task reads from the record. As it is a
  // separate task, service streams are accepted even while the login is unanswered.
  rec->auth_stream = std::move(*auth);
  (void)st->rt->spawn(serve_auth(st, rec, script));
  for (;;) {
    auto stream = co_await rec->conn.accept_bidi_stream();
    if (!stream) co_return;
    (void)st->rt->spawn(serve_service(st, std::move(*stream), script));
  }
}

Task<void> accept_loop(std::shared_ptr<State> st) {
  for (;;) {
    auto conn = co_await st->server.accept();
    if (!conn) co_return;
    auto rec = std::make_shared<TunnelConnectionRecord>();
    rec->conn = std::move(*conn);
    std::size_t index = 0;
    {
      std::lock_guard lk(st->m);
      // Checked under the same lock that adds the record, so a connection arriving during stop is
      // either in the list stop copies or closed here.
      if (st->stopped) {
        rec->conn.close(0, "stopped");
        co_return;
      }
      index = st->connections.size();
      st->connections.push_back(rec);
    }
    (void)st->rt->spawn(serve(st, rec, st->script_for(index)));
  }
}

}  // namespace

runtime::Result<FakeTunnelServer, std::string> FakeTunnelServer::start(runtime::Runtime& rt, const TestCa& ca,
                                                                       std::vector<FakeTunnelScript> scripts,
                                                                       std::optional<tcp::endpoint> relay_to) {
  // An empty list becomes one default script, which script_for relies on.
  if (scripts.empty()) scripts.emplace_back();
  auto st = std::make_shared<State>();
  st->rt = &rt;
  st->scripts = std::move(scripts);
  st->relay_to = relay_to;
  // Port 0 lets the system choose a free port; it is read back below for url().
  auto server = quic::Server::listen(
      rt.executor(), asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0),
      quic::ServerOptions{{"quillmark-tunnel"}, ca.server().cert_path.string(), ca.server().key_path.string()});
  if (!server) return runtime::unexpected(server.error());
  st->server = std::move(*server);
  st->port = st->server.local_endpoint().port();
  (void)rt.spawn(accept_loop(st));
  return FakeTunnelServer(st);
}

FakeTunnelServer::FakeTunnelServer(FakeTunnelServer&&) noexcept = default;
FakeTunnelServer& FakeTunnelServer::operator=(FakeTunnelServer&&) noexcept = default;
FakeTunnelServer::~FakeTunnelServer() {
  stop();
}

void FakeTunnelServer::stop() {
  // The state is null in an object that has been moved from.
  if (!state_) return;
  std::vector<std::shared_ptr<TunnelConnectionRecord>> live;
  {
    std::lock_guard lk(state_->m);
    if (state_->stopped) return;
    state_->stopped = true;
    live = state_->connections;
  }
  // Closing works on a copy of the list, outside the lock, so no connection is closed while the
  // mutex is held.
  for (auto& rec : live) rec->conn.close(0, "stopped");
  state_->server.close();
}

std::string FakeTunnelServer::url() const {
  return fmt::format("quic://127.0.0.1:{}", state_->port);
}

std::size_t FakeTunnelServer::connection_count() const {
  std::lock_guard lk(state_->m);
  return state_->connections.size();
}

std::vector<std::string> FakeTunnelServer::auth_lines(std::size_t i) const {
  // record takes the mutex itself, so it must be called before the lock below; the mutex is not
  // recursive.
  auto rec = state_->record(i);
  std::lock_guard lk(state_->m);
  return rec ? rec->auth_lines : std::vector<std::string>{};
}

std::vector<std::string> FakeTunnelServer::service_lines() const {
  std::lock_guard lk(state_->m);
  return state_->service_lines;
}

std::vector<std::string> FakeTunnelServer::echoed() const {
  std::lock_guard lk(state_->m);
  return state_->echoed;
}

std::optional<std::string> FakeTunnelServer::close_reason(std::size_t i) const {
  auto rec = state_->record(i);
  if (!rec) return std::nullopt;
  return rec->conn.close_reason();
}

// Closes with code 1, where stop uses 0. The record stays in the list, so the indices of other
// connections do not shift; an unknown index is ignored.
void FakeTunnelServer::drop(std::size_t i) {
  if (auto rec = state_->record(i)) rec->conn.close(1, "dropped");
}

}  // namespace orvane::testkit
