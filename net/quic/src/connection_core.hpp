#pragma once
// The state of one QUIC connection around ngtcp2: stream buffers, datagram queues, the expiry timer and
// the writing of packets. Everything is guarded by the one mutex of ListenedState; the socket's
// receive handler, the timer and the flushes run on the endpoint's strand.
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "net/quic/connection.hpp"
#include "runtime/detail/listeners.hpp"
#include "tls_session.hpp"

namespace orvane::net::quic::detail {

using Strand = boost::asio::strand<boost::asio::any_io_executor>;

// The socket every connection of an endpoint writes to. Sending is a plain non-blocking sendto, safe
// from any thread; a packet the kernel refuses is lost like any other and recovered by the transport.
struct UdpSocket {
  UdpSocket(Strand s, boost::asio::ip::udp::socket sock) : strand(std::move(s)), socket(std::move(sock)) {}
  void send(const ngtcp2_addr& remote, const std::uint8_t* data, std::size_t len);
  Strand strand;
  boost::asio::ip::udp::socket socket;
};

class ConnectionCore;

// A server routes packets by connection ID; the transport adds and retires IDs as it goes.
class CidRouter {
 public:
  virtual ~CidRouter() = default;
  virtual void add_cid(const ngtcp2_cid& cid, const std::shared_ptr<ConnectionCore>& core) = 0;
  virtual void remove_cid(const ngtcp2_cid& cid) = 0;
};

struct StreamState {
  std::int64_t id = -1;
  bool bidi = false;
  // Receiving half.
  std::deque<Bytes> rx;
  std::size_t rx_front_offset = 0;
  std::size_t rx_buffered = 0;
  bool rx_fin = false;
  std::optional<std::uint64_t> rx_reset;
  // Sending half: chunks stay where they are until acknowledged (the transport keeps pointers into them).
  std::deque<Bytes> tx;
  std::uint64_t tx_base = 0;     // stream offset of tx.front()
  std::uint64_t tx_written = 0;  // offset handed to the transport so far
  std::uint64_t tx_end = 0;      // offset after the last queued byte
  bool fin_requested = false;
  bool fin_sent = false;
  std::optional<std::uint64_t> tx_stopped;  // the peer asked us to stop (STOP_SENDING or reset)
  // Life: the transport is done with it, and our handle is gone.
  bool closed = false;
  bool released = false;
  bool finished = false;  // its count given back, gone from the table
  bool remote = false;
};

class ConnectionCore : public runtime::detail::ListenedState, public std::enable_shared_from_this<ConnectionCore> {
 public:
  struct Addresses {
    sockaddr_storage local{};
    socklen_t local_len = 0;
    sockaddr_storage remote{};
    socklen_t remote_len = 0;
  };

  ConnectionCore(std::shared_ptr<UdpSocket> socket, const Addresses& addresses);
  ~ConnectionCore();

  // Client: creates the transport and TLS; the first flush sends the Initial packet.
  Result<void> init_client(const ClientOptions& options);
  // Server: from the client's first Initial packet.
  Result<void> init_server(const ngtcp2_pkt_hd& hd, const ServerTls& tls, std::weak_ptr<CidRouter> router);

  // On the strand: one received packet. False when the connection should be forgotten by its router.
  void on_packet(const std::uint8_t* data, std::size_t len, const sockaddr* from, socklen_t from_len);
  // On the strand after a batch: write what is due, re-arm the timer, wake the waiters.
  void after_io();
  // Any thread: a flush on the strand soon (coalesced).
  void schedule_flush();

  // API side (each locks).
  std::optional<Result<std::shared_ptr<StreamState>>> poll_open(bool bidi);
  std::optional<Result<std::shared_ptr<StreamState>>> poll_accept(bool bidi);
  std::optional<Result<Bytes>> poll_datagram();
  std::optional<Result<void>> poll_handshake();
  std::optional<Result<std::size_t>> poll_read(StreamState& s, std::span<std::uint8_t> into);
  std::optional<Result<void>> poll_write_room(StreamState& s);
  std::optional<Result<void>> poll_delivered(StreamState& s);
  Result<void> queue_write(StreamState& s, std::span<const std::uint8_t> bytes);
  Result<void> finish(StreamState& s);
  void release(StreamState& s);
  Result<void> send_datagram(std::span<const std::uint8_t> bytes);
  void close(std::uint64_t code, std::string_view reason);
  std::optional<std::string> close_reason() const;
  std::uint64_t dropped_datagrams() const;
  boost::asio::ip::udp::endpoint remote_endpoint() const;
  bool handshake_completed() const;
  bool is_over() const;

  // Waits until poll() yields, re-polling after every wake-up of this connection.
  template <class Poll>
  auto wait(Poll poll) -> runtime::Task<typename std::invoke_result_t<Poll&>::value_type> {
    for (;;) {
      if (auto r = poll()) co_return std::move(*r);
      runtime::detail::ScopedListener<ConnectionCore> listening(*this);
      if (auto r = poll()) co_return std::move(*r);
      co_await listening.notify().wait();
    }
  }

  // ngtcp2 callbacks' access.
  ngtcp2_conn* conn() { return conn_; }

 private:
  friend struct Callbacks;
  void flush_locked();
  void arm_timer_locked();
  void on_timer();
  void fail_locked(std::string reason);
  void set_closed_from_peer_locked();
  void finish_stream_locked(StreamState& s);
  std::shared_ptr<StreamState> stream_locked(std::int64_t id, bool remote);
  void send_close_locked(const ngtcp2_connection_close_error& error);
  std::string describe_crypto_failure_locked(int rv);
  Result<void> make_conn_common(bool server);

  std::shared_ptr<UdpSocket> socket_;
  boost::asio::steady_timer timer_;
  Addresses addresses_;
  ngtcp2_path path_{};
  ngtcp2_conn* conn_ = nullptr;
  TlsSession tls_;
  ngtcp2_crypto_conn_ref conn_ref_{};
  std::weak_ptr<CidRouter> router_;
  bool server_ = false;  // a client's socket is its own and closes with it; a server's is shared

  std::map<std::int64_t, std::shared_ptr<StreamState>> streams_;
  std::set<std::int64_t> tx_pending_;  // lowest ID first: a peer reads streams in the order they were opened
  std::deque<std::shared_ptr<StreamState>> accept_uni_;
  std::deque<std::shared_ptr<StreamState>> accept_bidi_;
  std::deque<Bytes> rx_datagrams_;
  std::size_t rx_datagram_bytes_ = 0;
  std::uint64_t dropped_datagrams_ = 0;
  std::deque<Bytes> tx_datagrams_;
  bool handshake_done_ = false;
  std::optional<std::string> closed_;
  std::atomic<bool> flush_posted_{false};
};

std::uint64_t now_ns();

}  // namespace orvane::net::quic::detail
