#pragma once
// QUIC connections (client and server side) over one owned UDP socket each endpoint, with TLS 1.3 and full
// verification of the server. Streams and datagrams are reached through small handles; the transport
// itself (ngtcp2, GnuTLS) stays in src/.
//
// Every wait is a task. A connection's state lives behind one lock; the handles may be used from
// different tasks at once (one task reading a stream while another writes to it), but one handle by one
// task at a time. Credit for incoming stream data is given back to the peer only as the reader takes
// the bytes, and a peer-opened stream counts against the peer's stream limit until its handle is gone:
// a slow reader holds the peer back instead of growing buffers.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/detail/notify.hpp"
#include "runtime/result.hpp"
#include "runtime/task.hpp"

namespace orvane::net::quic {

template <class T>
using Result = orvane::runtime::Result<T, std::string>;
using Bytes = std::vector<std::uint8_t>;

namespace detail {
class ConnectionCore;
struct StreamState;
}  // namespace detail

// Limits written into every connection's transport parameters: the transport's own defaults are all
// zero (no streams, no datagrams, no idle time-out).
inline constexpr std::uint64_t kMaxIncomingStreams = 100;         // of each kind, extended as streams are done
inline constexpr std::size_t kDatagramReceiveBudget = 1'250'000;  // bytes queued unread; later ones dropped
inline constexpr std::size_t kMaxDatagramPayload = 1150;          // fits one packet right after the handshake

// One stream as this side sees it: readable (peer-opened uni, either bidi), writable (own uni, either bidi).
class Stream {
 public:
  Stream() = default;
  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) noexcept;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  // A stream given up before its end asks the peer to stop sending (STOP_SENDING); written data still
  // goes out.
  ~Stream();

  // Made by Connection; the types are the transport's own.
  Stream(std::shared_ptr<detail::ConnectionCore> core, std::shared_ptr<detail::StreamState> state);

  bool valid() const { return state_ != nullptr; }
  std::int64_t id() const;

  // Up to into.size() bytes; 0 at the end of the stream. Fails when the peer reset the stream or the
  // connection is gone.
  runtime::Task<Result<std::size_t>> read_some(std::span<std::uint8_t> into);
  // Exactly into.size() bytes; an end before that fails with "stream ended early".
  runtime::Task<Result<void>> read_exact(std::span<std::uint8_t> into);
  // Copies the bytes into the stream's send buffer; waits while too much is still unacknowledged.
  runtime::Task<Result<void>> write(std::span<const std::uint8_t> bytes);
  runtime::Task<Result<void>> write(std::string_view text);
  // Half-close: no more writes, the peer reads the end once everything before it arrived.
  Result<void> finish();
  // Waits until the peer has acknowledged every byte written and the end: a connection closed before
  // that loses what is still queued.
  runtime::Task<Result<void>> delivered();

 private:
  void release();
  std::shared_ptr<detail::ConnectionCore> core_;
  std::shared_ptr<detail::StreamState> state_;
};

struct ClientOptions {
  std::string alpn;         // the one protocol offered
  std::string server_name;  // verified against the certificate; sent as SNI unless it is an IP address
};

struct ServerOptions {
  std::vector<std::string> alpn;  // accepted protocols; a client offering none of them is refused
  std::string cert_file;          // PEM chain
  std::string key_file;           // PEM key
};

// Shared handle: copies refer to the same connection. The last copy gone closes it (code 0).
class Connection {
 public:
  Connection() = default;

  // Binds a socket of the server address's family (0.0.0.0:0 or [::]:0) and starts the handshake.
  // Trust anchors: the system's, or the PEM file named by SSL_CERT_FILE / the folder named by SSL_CERT_DIR.
  static Result<Connection> connect(boost::asio::any_io_executor ex, const boost::asio::ip::udp::endpoint& server,
                                    const ClientOptions& options);

  bool valid() const { return core_ != nullptr; }
  // Waits for the handshake; the error is the transport's or TLS's text.
  runtime::Task<Result<void>> handshake();

  runtime::Task<Result<Stream>> open_bidi_stream();
  // Waits while the peer's stream limit is reached.
  runtime::Task<Result<Stream>> open_uni_stream();
  runtime::Task<Result<Stream>> accept_bidi_stream();
  runtime::Task<Result<Stream>> accept_uni_stream();

  // Unreliable: queued for the next packet; fails when larger than kMaxDatagramPayload or the peer takes none.
  Result<void> send_datagram(std::span<const std::uint8_t> bytes);
  runtime::Task<Result<Bytes>> recv_datagram();
  // Datagrams dropped because kDatagramReceiveBudget was full.
  std::uint64_t dropped_datagrams() const;

  // Sends CONNECTION_CLOSE with an application error code; every pending wait then fails.
  void close(std::uint64_t app_error_code, std::string_view reason);
  // Why the connection is over (either side closed it, the idle time-out, a transport error); none while it lives.
  std::optional<std::string> close_reason() const;

  boost::asio::ip::udp::endpoint remote_endpoint() const;

  // select_biased branches (runtime/select.hpp): a datagram, a peer-opened unidirectional stream, the
  // handshake's end. Each consumes what it returns only when it is the branch taken.
  struct DatagramBranch;
  struct UniStreamBranch;
  struct HandshakeBranch;

 private:
  friend class Server;
  friend DatagramBranch datagram(Connection& c);
  friend UniStreamBranch uni_stream(Connection& c);
  friend HandshakeBranch handshake_done(Connection& c);
  explicit Connection(std::shared_ptr<detail::ConnectionCore> core);
  struct Owner;
  std::shared_ptr<Owner> owner_;  // closes the connection when the last handle goes
  std::shared_ptr<detail::ConnectionCore> core_;
};

namespace detail {
void add_listener(ConnectionCore* core, const std::shared_ptr<runtime::detail::Notify>& n);
void remove_listener(ConnectionCore* core, const std::shared_ptr<runtime::detail::Notify>& n);

// One waitable source of a connection, in the shape select_biased takes.
template <class Out, std::optional<Out> (*Poll)(ConnectionCore*)>
struct ConnectionBranch {
  using output = Out;
  ConnectionCore* core;
  std::optional<Out> poll() { return Poll(core); }
  void add(const std::shared_ptr<runtime::detail::Notify>& n) { add_listener(core, n); }
  void remove(const std::shared_ptr<runtime::detail::Notify>& n) { remove_listener(core, n); }
};

std::optional<Result<Bytes>> poll_datagram(ConnectionCore* core);
std::optional<Result<Stream>> poll_uni_stream(ConnectionCore* core);
std::optional<Result<void>> poll_handshake(ConnectionCore* core);
}  // namespace detail

struct Connection::DatagramBranch : detail::ConnectionBranch<Result<Bytes>, detail::poll_datagram> {};
struct Connection::UniStreamBranch : detail::ConnectionBranch<Result<Stream>, detail::poll_uni_stream> {};
struct Connection::HandshakeBranch : detail::ConnectionBranch<Result<void>, detail::poll_handshake> {};

Connection::DatagramBranch datagram(Connection& c);
Connection::UniStreamBranch uni_stream(Connection& c);
Connection::HandshakeBranch handshake_done(Connection& c);

// A listening endpoint: one UDP socket, any number of connections routed by connection ID.
class Server {
 public:
  Server() = default;
  static Result<Server> listen(boost::asio::any_io_executor ex, const boost::asio::ip::udp::endpoint& local,
                               const ServerOptions& options);
  boost::asio::ip::udp::endpoint local_endpoint() const;
  // The next connection whose handshake has completed.
  runtime::Task<Result<Connection>> accept();
  // Stops accepting and closes the socket; live connections end with it.
  void close();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace orvane::net::quic
