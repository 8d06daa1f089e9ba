/*
 * Drives one QUIC connection through ngtcp2 under the mutex m_. Received packets enter at
 * on_packet, where ngtcp2 calls back to fill stream buffers, accept queues and the datagram queue;
 * after_io then writes packets, re-arms the timer and wakes waiters. API calls only touch that
 * shared state: queue_write, finish and send_datagram queue work and post a flush to the strand,
 * while the poll_ methods return nullopt for "not yet" and a value or error once settled. One
 * init_ call must succeed before traffic flows. Once closed_ holds a reason, nothing more is
 * written, but data already received can still be read.
 */
#include "connection_core.hpp"

#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstring>

namespace orvane::net::quic::detail {
namespace {

constexpr std::size_t kCidLen = 18;
constexpr std::size_t kMaxPacket = 1452;
// Up to this many unacknowledged bytes per stream before a writer waits.
constexpr std::uint64_t kSendBufferLimit = 4 * 1024 * 1024;
// A stream window large enough for the largest frame a peer may send whole (1,000,000 bytes and its
// length), and a connection window that holds many of them: credit returns as the reader takes bytes.
constexpr std::uint64_t kStreamWindow = 1'114'112;
// With 1,114,112 bytes per stream, fifteen streams can each hold a full unread window (16,711,680
// bytes) before the connection's credit of 16,777,216 runs out. Beyond that, one slow reader can
// hold up other streams, so change the two windows together.
constexpr std::uint64_t kConnectionWindow = 16 * 1024 * 1024;
constexpr ngtcp2_duration kIdleTimeout = 30 * NGTCP2_SECONDS;
// Packets written per flush before the strand serves receives and timers again.
constexpr int kPacketsPerFlush = 64;

ConnectionCore* core_of(void* user_data) {
  return static_cast<ConnectionCore*>(user_data);
}

void random_bytes(std::uint8_t* dest, std::size_t len) {
  (void)gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
}

void random_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
  random_bytes(dest, len);
}

// The TLS glue is handed only a conn_ref, so this is its way back from a TLS session to the ngtcp2
// connection. It depends on user_data being the core, as the constructor sets it.
ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<ConnectionCore*>(ref->user_data)->conn();
}

// Builds the text that later API calls return as their error. With who "peer", application code 7
// and reason "bye" it gives "connection closed by peer (application error 7: bye)"; with an empty
// reason the colon is left out too.
std::string describe_close(const ngtcp2_connection_close_error& e, const char* who) {
  std::string reason(reinterpret_cast<const char*>(e.reason), e.reasonlen);
  switch (e.type) {
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
      return fmt::format("connection closed by {} (application error {}{}{})", who, e.error_code,
                         reason.empty() ? "" : ": ", reason);
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE:
      return "idle timeout";
    default:
      // QUIC carries a TLS alert as a transport error in a block of 256 codes, so subtracting the
      // base gives the alert back: base + 42 is reported as alert 42. Codes outside the block fall
      // through to the plain hexadecimal form.
      if (e.error_code >= NGTCP2_CRYPTO_ERROR && e.error_code < NGTCP2_CRYPTO_ERROR + 256) {
        const auto alert = static_cast<gnutls_alert_description_t>(e.error_code - NGTCP2_CRYPTO_ERROR);
        const char* name = gnutls_alert_get_name(alert);
        return fmt::format("connection refused by {}: TLS alert {} ({})", who, e.error_code - NGTCP2_CRYPTO_ERROR,
                           name ? name : "unknown");
      }
      return fmt::format("connection closed by {} (transport error {:#x}{}{})", who, e.error_code,
                         reason.empty() ? "" : ": ", reason);
  }
}

}  // namespace

// ngtcp2 needs timestamps that do not run backwards, hence the steady clock. The same clock has to
// serve for initial_ts, for each packet read or written and for comparing expiries in
// arm_timer_locked, since values from different clocks cannot be compared.
std::uint64_t now_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// Only an interrupted call is repeated. With MSG_DONTWAIT a full socket buffer returns at once and
// the packet is given up, so a caller holding m_ does not block here.
void UdpSocket::send(const ngtcp2_addr& remote, const std::uint8_t* data, std::size_t len) {
  for (;;) {
    const auto n = ::sendto(socket.native_handle(), data, len, MSG_DONTWAIT, remote.addr, remote.addrlen);
    if (n >= 0 || errno != EINTR) return;
  }
}

// The transport's callbacks; each runs inside a call into ngtcp2 made under the core's lock.
struct Callbacks {
  static int handshake_completed(ngtcp2_conn*, void* user) {
    // Releases what waits for the handshake: poll_handshake and poll_open stop returning nullopt,
    // and flush_locked begins to send queued datagrams. The waiters themselves are woken by the
    // next after_io.
    core_of(user)->handshake_done_ = true;
    return 0;
  }

  static int recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t,
                              const std::uint8_t* data, std::size_t len, void* user, void*) {
    auto* self = core_of(user);
    auto it = self->streams_.find(id);
    if (it == self->streams_.end() || it->second->released) {
      // Nobody reads it any more: give the credit straight back.
      ngtcp2_conn_extend_max_offset(conn, len);
      ngtcp2_conn_extend_max_stream_offset(conn, id, len);
      return 0;
    }
    auto& s = it->second;
    // A frame may carry only the end of the stream and no bytes. Skipping the empty chunk keeps rx
    // free of entries that hold nothing, while the flag below is still recorded.
    if (len > 0) {
      s->rx.emplace_back(data, data + len);
      s->rx_buffered += len;
    }
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->rx_fin = true;
    return 0;
  }

  static int acked_stream_data_offset(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len,
                                      void* user, void*) {
    auto* self = core_of(user);
    auto it = self->streams_.find(id);
    if (it == self->streams_.end()) return 0;
    StreamState& s = *it->second;
    // Chunks are freed whole. With tx_base 0 and chunks of 100 and 50 bytes, an acknowledgement up
    // to 120 frees the first and moves tx_base to 100; the second stays until 150 is reached,
    // because ngtcp2 may still resend from it.
    const std::uint64_t upto = offset + len;
    while (!s.tx.empty() && s.tx_base + s.tx.front().size() <= upto) {
      s.tx_base += s.tx.front().size();
      s.tx.pop_front();
    }
    return 0;
  }

  // The accept queue and streams_ share one StreamState, so bytes that arrive before anyone
  // accepts the stream gather in the object the reader later receives.
  static int stream_open(ngtcp2_conn*, std::int64_t id, void* user) {
    auto* self = core_of(user);
    auto s = self->stream_locked(id, true);
    (s->bidi ? self->accept_bidi_ : self->accept_uni_).push_back(s);
    return 0;
  }

  static int stream_close(ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t, void* user, void*) {
    auto* self = core_of(user);
    auto it = self->streams_.find(id);
    if (it == self->streams_.end()) return 0;
    // Closing removes the stream from the table only if our handle was released first. Otherwise
    // the entry stays, so buffered bytes can still be read, and release() removes it later.
    it->second->closed = true;
    self->tx_pending_.erase(id);
    self->finish_stream_locked(*it->second);
    return 0;
  }

  static int stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* user, void*) {
    auto* self = core_of(user);
    auto it = self->streams_.find(id);
    // Only the code is stored and rx is left alone, so poll_read hands out the bytes already
    // buffered before it reports the reset.
    if (it != self->streams_.end()) it->second->rx_reset = code;
    return 0;
  }

  static int stream_stop_sending(ngtcp2_conn*, std::int64_t id, std::uint64_t code, void* user, void*) {
    auto* self = core_of(user);
    auto it = self->streams_.find(id);
    if (it != self->streams_.end()) it->second->tx_stopped = code;
    return 0;
  }

  static int recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len, void* user) {
    auto* self = core_of(user);
    // The budget counts payload bytes waiting for poll_datagram, which gives the room back as it
    // takes each one. A datagram over the budget is counted and dropped; returning 0 keeps the
    // connection going, since datagrams carry no promise of delivery.
    if (self->rx_datagram_bytes_ + len > kDatagramReceiveBudget) {
      ++self->dropped_datagrams_;
      return 0;
    }
    self->rx_datagrams_.emplace_back(data, data + len);
    self->rx_datagram_bytes_ += len;
    return 0;
  }

  static int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* user) {
    auto* self = core_of(user);
    random_bytes(cid->data, cidlen);
    cid->datalen = cidlen;
    random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    // The new ID is registered before this call returns, hence before the peer can learn it and
    // address packets to it. The router is called with m_ held. A client has no router, so lock()
    // yields null and the step is skipped.
    if (auto router = self->router_.lock()) router->add_cid(*cid, self->shared_from_this());
    return 0;
  }

  static int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
    if (auto router = core_of(user)->router_.lock()) router->remove_cid(*cid);
    return 0;
  }

  static ngtcp2_callbacks table(bool server) {
    ngtcp2_callbacks cb{};
    if (server) {
      cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
      cb.client_initial = ngtcp2_crypto_client_initial_cb;
      cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.handshake_completed = handshake_completed;
    cb.recv_stream_data = recv_stream_data;
    cb.acked_stream_data_offset = acked_stream_data_offset;
    cb.stream_open = stream_open;
    cb.stream_close = stream_close;
    cb.stream_reset = stream_reset;
    cb.stream_stop_sending = stream_stop_sending;
    cb.recv_datagram = recv_datagram;
    cb.rand = random_cb;
    cb.get_new_connection_id = get_new_connection_id;
    cb.remove_connection_id = remove_connection_id;
    return cb;
  }
};

namespace {

// Every limit the transport leaves at zero, written out.
ngtcp2_transport_params transport_params() {
  ngtcp2_transport_params p;
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = kStreamWindow;
  p.initial_max_stream_data_bidi_remote = kStreamWindow;
  p.initial_max_stream_data_uni = kStreamWindow;
  p.initial_max_data = kConnectionWindow;
  // These are starting counts. finish_stream_locked raises them by one for each peer stream our
  // reader gives up, so at most kMaxIncomingStreams peer streams of each kind are unreleased at a
  // time.
  p.initial_max_streams_bidi = kMaxIncomingStreams;
  p.initial_max_streams_uni = kMaxIncomingStreams;
  p.max_idle_timeout = kIdleTimeout;
  // A non-zero value is what tells the peer that datagrams are accepted; the default of zero would
  // turn them off.
  p.max_datagram_frame_size = 65535;
  return p;
}

ngtcp2_settings settings() {
  ngtcp2_settings s;
  ngtcp2_settings_default(&s);
  s.initial_ts = now_ns();
  // The ceilings equal the starting windows from transport_params(), so ngtcp2 has no room to grow
  // them by itself and the amount buffered for a slow reader stays bounded. Raise both places
  // together.
  s.max_window = kConnectionWindow;
  s.max_stream_window = kStreamWindow;
  return s;
}

}  // namespace

// The timer is built on the socket's strand so that its handlers run in turn with receives and
// flushes. Its initializer reads socket_, so socket_ must stay declared before timer_.
ConnectionCore::ConnectionCore(std::shared_ptr<UdpSocket> socket, const Addresses& addresses)
    : socket_(std::move(socket)), timer_(socket_->strand), addresses_(addresses) {
  // path_ and conn_ref_ hold pointers into this very object, with path_ pointing at the member
  // copy of the addresses rather than the caller's. The core must therefore stay at one address
  // for its whole life.
  path_.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&addresses_.local);
  path_.local.addrlen = addresses_.local_len;
  path_.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&addresses_.remote);
  path_.remote.addrlen = addresses_.remote_len;
  conn_ref_.get_conn = get_conn;
  conn_ref_.user_data = this;
}

ConnectionCore::~ConnectionCore() {
  // This runs before the members are destroyed, so the TLS session in tls_ outlives the ngtcp2
  // connection that refers to it.
  if (conn_) ngtcp2_conn_del(conn_);
  if (!server_) {
    // Its read loop would otherwise hold the socket open for the life of the runtime.
    boost::asio::post(socket_->strand, [sock = socket_] {
      boost::system::error_code ec;
      sock->socket.close(ec);
    });
  }
}

// Sends nothing itself; the caller has to start a flush. If TLS setup fails, conn_ is already set
// and the destructor frees it.
Result<void> ConnectionCore::init_client(const ClientOptions& options) {
  std::lock_guard lk(m_);
  ngtcp2_cid dcid, scid;
  dcid.datalen = kCidLen;
  random_bytes(dcid.data, kCidLen);
  scid.datalen = kCidLen;
  random_bytes(scid.data, kCidLen);
  auto cb = Callbacks::table(false);
  auto st = settings();
  auto params = transport_params();
  int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path_, NGTCP2_PROTO_VER_V1, &cb, &st, &params, nullptr, this);
  if (rv != 0) return runtime::unexpected(std::string("QUIC client: ") + ngtcp2_strerror(rv));
  auto tls = make_client_session(options, &conn_ref_);
  if (!tls) return runtime::unexpected(tls.error());
  tls_ = std::move(*tls);
  ngtcp2_conn_set_tls_native_handle(conn_, tls_.get());
  return {};
}

Result<void> ConnectionCore::init_server(const ngtcp2_pkt_hd& hd, const ServerTls& tls,
                                         std::weak_ptr<CidRouter> router) {
  std::lock_guard lk(m_);
  // Set before anything can fail. after_io and the destructor close the socket of a core not
  // marked as a server, and here the socket is shared with other connections.
  server_ = true;
  router_ = std::move(router);
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  random_bytes(scid.data, kCidLen);
  auto cb = Callbacks::table(true);
  auto st = settings();
  auto params = transport_params();
  // The client checks that the server echoes the destination ID of its first packet, and drops the
  // handshake if it does not match.
  params.original_dcid = hd.dcid;
  int rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path_, hd.version, &cb, &st, &params, nullptr, this);
  if (rv != 0) return runtime::unexpected(std::string("QUIC server: ") + ngtcp2_strerror(rv));
  auto session = make_server_session(tls, &conn_ref_);
  if (!session) return runtime::unexpected(session.error());
  tls_ = std::move(*session);
  ngtcp2_conn_set_tls_native_handle(conn_, tls_.get());
  // ngtcp2 asks for later IDs through get_new_connection_id, but this first one was chosen here
  // and has to be registered by hand. shared_from_this() requires that a shared_ptr already owns
  // the core, which is why this cannot be done in the constructor.
  if (auto r = router_.lock()) r->add_cid(scid, shared_from_this());
  return {};
}

std::shared_ptr<StreamState> ConnectionCore::stream_locked(std::int64_t id, bool remote) {
  auto& slot = streams_[id];
  if (!slot) {
    slot = std::make_shared<StreamState>();
    slot->id = id;
    // In QUIC, bit 0x2 of a stream ID marks a unidirectional stream: ID 4 gives 0 and is
    // bidirectional, ID 6 gives 2 and is not. remote is taken into account only when the entry is
    // created.
    slot->bidi = (id & 0x2) == 0;
    slot->remote = remote;
  }
  return slot;
}

void ConnectionCore::finish_stream_locked(StreamState& s) {
  // Both release() and the stream_close callback end here, in either order. For a peer's
  // bidirectional stream released first, the first call returns the stream credit and sets
  // finished; the second, after the close, only erases the entry. Without finished, the peer would
  // be credited twice.
  if (!s.released) return;
  // A peer's stream counts against its limit until our reader is done with it, not merely until the
  // transport has all its bytes: otherwise a stalled reader would let the peer open streams without end.
  if (s.remote && !closed_ && !s.finished) {
    if (s.bidi) {
      ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
    } else {
      ngtcp2_conn_extend_max_streams_uni(conn_, 1);
    }
  }
  s.finished = true;
  // A peer's unidirectional stream has nothing left to send once read; ours and bidirectional ones
  // stay until the transport is done with what we wrote.
  if (!s.closed && !(s.remote && !s.bidi)) return;
  const std::int64_t id = s.id;  // s may go with the erase
  streams_.erase(id);
}

// Only feeds the packet to ngtcp2. Acknowledgements, replies and the wake-up of readers wait for
// after_io, so the caller must run it after a batch of packets.
void ConnectionCore::on_packet(const std::uint8_t* data, std::size_t len, const sockaddr* from, socklen_t from_len) {
  std::lock_guard lk(m_);
  if (closed_ || !conn_) return;
  // The copy takes the sender's address from the packet itself, so ngtcp2 can notice a peer that
  // has moved, while path_ keeps the address given at construction.
  ngtcp2_path path = path_;
  sockaddr_storage remote{};
  std::memcpy(&remote, from, std::min<std::size_t>(from_len, sizeof remote));
  path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote);
  path.remote.addrlen = from_len;
  ngtcp2_pkt_info pi{};
  const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, len, now_ns());
  if (rv == 0) return;
  // The peer has closed the connection, so its reason is recorded and nothing is sent.
  // NGTCP2_ERR_DROP_CONN below is silent as well; the errors after it are answered with a close
  // packet.
  if (rv == NGTCP2_ERR_DRAINING) {
    set_closed_from_peer_locked();
    return;
  }
  if (rv == NGTCP2_ERR_DROP_CONN) {
    fail_locked("connection dropped");
    return;
  }
  std::string reason = rv == NGTCP2_ERR_CRYPTO ? describe_crypto_failure_locked(rv) : ngtcp2_strerror(rv);
  ngtcp2_connection_close_error e;
  ngtcp2_connection_close_error_default(&e);
  if (rv == NGTCP2_ERR_CRYPTO) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&e, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&e, rv, nullptr, 0);
  }
  // The close packet has to be written here, because once closed_ is set after_io no longer
  // flushes.
  send_close_locked(e);
  fail_locked(std::move(reason));
}

std::string ConnectionCore::describe_crypto_failure_locked(int rv) {
  const unsigned status = gnutls_session_get_verify_cert_status(tls_.get());
  if (status != 0) {
    gnutls_datum_t text{};
    if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) == 0) {
      // GnuTLS allocates the text, so it is copied into the string before being freed.
      std::string out = std::string("certificate verification failed: ") + reinterpret_cast<const char*>(text.data);
      gnutls_free(text.data);
      return out;
    }
  }
  const auto alert = ngtcp2_conn_get_tls_alert(conn_);
  const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
  return fmt::format("TLS handshake failed: {} (alert {} {})", ngtcp2_strerror(rv), alert, name ? name : "");
}

void ConnectionCore::set_closed_from_peer_locked() {
  ngtcp2_connection_close_error e;
  ngtcp2_conn_get_connection_close_error(conn_, &e);
  fail_locked(describe_close(e, "peer"));
}

void ConnectionCore::fail_locked(std::string reason) {
  // The first reason wins; later failures do not overwrite it.
  if (closed_) return;
  closed_ = std::move(reason);
  // Only outgoing work is dropped. Received bytes, datagrams and streams waiting to be accepted
  // stay, so readers can drain them before they see the error. conn_ also stays allocated until
  // the destructor, so test closed_ and not just conn_.
  tx_pending_.clear();
  tx_datagrams_.clear();
  listeners_.fire_all();
}

void ConnectionCore::send_close_locked(const ngtcp2_connection_close_error& error) {
  // QUIC lets an endpoint close once, and a draining one must stay silent, so a second close
  // packet is not written.
  if (!conn_ || ngtcp2_conn_is_in_closing_period(conn_) || ngtcp2_conn_is_in_draining_period(conn_)) return;
  std::array<std::uint8_t, kMaxPacket> buf;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf.data(), buf.size(), &error, now_ns());
  if (n > 0) socket_->send(path_.remote, buf.data(), static_cast<std::size_t>(n));
}

void ConnectionCore::close(std::uint64_t code, std::string_view reason) {
  std::lock_guard lk(m_);
  if (closed_ || !conn_) return;
  ngtcp2_connection_close_error e;
  ngtcp2_connection_close_error_default(&e);
  ngtcp2_connection_close_error_set_application_error(&e, code, reinterpret_cast<const std::uint8_t*>(reason.data()),
                                                      reason.size());
  send_close_locked(e);
  fail_locked(describe_close(e, "us"));
}

void ConnectionCore::schedule_flush() {
  // Many writes share one flush: the first caller posts it and the others see true and leave.
  if (flush_posted_.exchange(true)) return;
  boost::asio::post(socket_->strand, [self = shared_from_this()] {
    // Cleared before the flush runs, so that a write arriving meanwhile posts another flush
    // instead of being missed. The post also matters when flush_locked calls schedule_flush with
    // m_ held: the handler runs later, not inside that call.
    self->flush_posted_.store(false);
    self->after_io();
  });
}

void ConnectionCore::after_io() {
  std::lock_guard lk(m_);
  if (!closed_ && conn_) {
    flush_locked();
    // Must follow the flush, because writing packets changes the next expiry.
    arm_timer_locked();
  } else {
    timer_.cancel();
    if (!server_) {
      boost::system::error_code ec;
      socket_->socket.close(ec);
    }
  }
  // Fires even if nothing changed. wait() polls again after each wake-up, so a needless one costs
  // only a poll.
  listeners_.fire_all();
}

void ConnectionCore::flush_locked() {
  std::array<std::uint8_t, kMaxPacket> buf;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const std::uint64_t ts = now_ns();
  // Streams the transport refused this round (flow control), skipped until the next flush.
  std::set<std::int64_t> blocked;
  int packets = 0;
  while (!closed_ && packets < kPacketsPerFlush) {
    ngtcp2_ssize n = 0;
    // Datagrams go ahead of stream data, but wait in their queue until the handshake is done;
    // until then the other branch writes the handshake packets. If accepted stays 0, the packet
    // carried something else and the datagram keeps its place.
    if (!tx_datagrams_.empty() && handshake_done_) {
      const Bytes& d = tx_datagrams_.front();
      ngtcp2_vec v{const_cast<std::uint8_t*>(d.data()), d.size()};
      int accepted = 0;
      n = ngtcp2_conn_writev_datagram(conn_, &ps.path, &pi, buf.data(), buf.size(), &accepted,
                                      NGTCP2_WRITE_DATAGRAM_FLAG_NONE, 0, &v, 1, ts);
      if (n < 0) {
        fail_locked(std::string("QUIC write: ") + ngtcp2_strerror(static_cast<int>(n)));
        return;
      }
      if (accepted) tx_datagrams_.pop_front();
      if (n == 0) break;  // congestion: the next ack or timer flushes again
    } else {
      // Held, not borrowed: a callback inside the write may close the stream and drop it from the table.
      std::shared_ptr<StreamState> s;
      for (auto it = tx_pending_.begin(); it != tx_pending_.end();) {
        if (blocked.count(*it)) {
          ++it;
          continue;
        }
        auto found = streams_.find(*it);
        if (found == streams_.end()) {
          it = tx_pending_.erase(it);
          continue;
        }
        s = found->second;
        break;
      }
      std::array<ngtcp2_vec, 16> vecs;
      std::size_t nvec = 0;
      std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
      std::int64_t id = -1;
      // With no stream ready, id stays -1 and ngtcp2 still gets the chance to write
      // acknowledgements, handshake data and other control frames.
      if (s) {
        id = s->id;
        // Collects the bytes not yet handed over, up to 16 pieces. With tx_base 200, tx_written
        // 230 and chunks of 100 and 50 bytes, the first ends at 300 and is passed with 30 bytes
        // skipped, leaving 70; the second is passed whole.
        std::uint64_t offset = s->tx_base;
        for (const Bytes& chunk : s->tx) {
          const std::uint64_t end = offset + chunk.size();
          if (end > s->tx_written && nvec < vecs.size()) {
            const std::size_t skip = static_cast<std::size_t>(s->tx_written > offset ? s->tx_written - offset : 0);
            vecs[nvec++] = ngtcp2_vec{const_cast<std::uint8_t*>(chunk.data()) + skip, chunk.size() - skip};
          }
          offset = end;
        }
        if (s->fin_requested && !s->fin_sent) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
      // The value -1 means that no frame of this stream went into the packet, whereas 0 is a real
      // result: a frame that carries only the end of the stream.
      ngtcp2_ssize written = -1;
      n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf.data(), buf.size(), &written, flags, id, vecs.data(),
                                    nvec, ts);
      if (n < 0) {
        // These errors concern one stream, not the connection. A stream blocked by flow control
        // stays in tx_pending_ for a later flush, while one that can no longer send is removed for
        // good. Each continue adds an ID to blocked, so the loop cannot retry the same stream
        // forever.
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
          blocked.insert(id);
          if (n != NGTCP2_ERR_STREAM_DATA_BLOCKED) tx_pending_.erase(id);
          continue;
        }
        fail_locked(std::string("QUIC write: ") + ngtcp2_strerror(static_cast<int>(n)));
        return;
      }
      if (s && written >= 0) {
        s->tx_written += static_cast<std::uint64_t>(written);
        const bool all = s->tx_written == s->tx_end;
        if (all && (flags & NGTCP2_WRITE_STREAM_FLAG_FIN)) s->fin_sent = true;
        if (all && (!s->fin_requested || s->fin_sent)) tx_pending_.erase(id);
      }
      if (n == 0) {
        if (s && written < 0) {
          // Nothing fitted for this stream (congestion or flow control): try the others once.
          blocked.insert(id);
          continue;
        }
        break;
      }
    }
    // ngtcp2 fills in ps with the path it chose for this packet, so the destination is read from
    // there.
    socket_->send(ps.path.remote, buf.data(), static_cast<std::size_t>(n));
    ++packets;
  }
  if (packets == kPacketsPerFlush) schedule_flush();
}

void ConnectionCore::arm_timer_locked() {
  const std::uint64_t expiry = ngtcp2_conn_get_expiry(conn_);
  if (expiry == UINT64_MAX) {
    timer_.cancel();
    return;
  }
  const std::uint64_t now = now_ns();
  // A deadline already passed becomes a wait of zero; the unsigned subtraction would otherwise
  // wrap round to an enormous delay.
  const auto wait = std::chrono::nanoseconds(expiry > now ? expiry - now : 0);
  // Setting a new expiry cancels the previous wait, whose handler then gets an error and returns,
  // so only one wait is live. The handler holds a weak pointer, so a pending timer does not keep
  // an abandoned connection alive.
  timer_.expires_after(wait);
  timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->on_timer();
  });
}

void ConnectionCore::on_timer() {
  {
    // The lock ends with this block because after_io takes m_ itself. Handling the expiry only
    // updates ngtcp2's state; after_io then sends any retransmissions and arms the timer again.
    std::lock_guard lk(m_);
    if (closed_ || !conn_) return;
    const int rv = ngtcp2_conn_handle_expiry(conn_, now_ns());
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
      fail_locked("idle timeout");
    } else if (rv != 0) {
      fail_locked(std::string("QUIC timer: ") + ngtcp2_strerror(rv));
    }
  }
  after_io();
}

// --- API side -------------------------------------------------------------------------------------

std::optional<Result<std::shared_ptr<StreamState>>> ConnectionCore::poll_open(bool bidi) {
  std::lock_guard lk(m_);
  if (closed_) return Result<std::shared_ptr<StreamState>>(runtime::unexpected(*closed_));
  if (!handshake_done_) return std::nullopt;
  std::int64_t id = -1;
  const int rv =
      bidi ? ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr) : ngtcp2_conn_open_uni_stream(conn_, &id, nullptr);
  // The peer's stream limit is used up, so the caller waits until it grants more. Opening a stream
  // sends nothing: the peer first hears of it when bytes or the end are written.
  if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return std::nullopt;
  if (rv != 0) return Result<std::shared_ptr<StreamState>>(runtime::unexpected(std::string(ngtcp2_strerror(rv))));
  return Result<std::shared_ptr<StreamState>>(stream_locked(id, false));
}

std::optional<Result<std::shared_ptr<StreamState>>> ConnectionCore::poll_accept(bool bidi) {
  std::lock_guard lk(m_);
  auto& queue = bidi ? accept_bidi_ : accept_uni_;
  // Checked before closed_, so streams that arrived before the connection ended are still handed
  // out.
  if (!queue.empty()) {
    auto s = std::move(queue.front());
    queue.pop_front();
    return Result<std::shared_ptr<StreamState>>(std::move(s));
  }
  if (closed_) return Result<std::shared_ptr<StreamState>>(runtime::unexpected(*closed_));
  return std::nullopt;
}

std::optional<Result<Bytes>> ConnectionCore::poll_datagram() {
  std::lock_guard lk(m_);
  if (!rx_datagrams_.empty()) {
    Bytes d = std::move(rx_datagrams_.front());
    rx_datagrams_.pop_front();
    rx_datagram_bytes_ -= d.size();
    return Result<Bytes>(std::move(d));
  }
  if (closed_) return Result<Bytes>(runtime::unexpected(*closed_));
  return std::nullopt;
}

std::optional<Result<void>> ConnectionCore::poll_handshake() {
  std::lock_guard lk(m_);
  // Checked before closed_, so a handshake that completed counts as a success even if the
  // connection has ended since.
  if (handshake_done_) return Result<void>();
  if (closed_) return Result<void>(runtime::unexpected(*closed_));
  return std::nullopt;
}

std::optional<Result<std::size_t>> ConnectionCore::poll_read(StreamState& s, std::span<std::uint8_t> into) {
  std::size_t taken = 0;
  {
    std::lock_guard lk(m_);
    // Copies across chunks and remembers its place in the front one. Reading a 10-byte chunk with
    // a 4-byte buffer moves rx_front_offset to 4, then 8; the third read takes the last 2 bytes,
    // drops the chunk and resets the offset.
    while (taken < into.size() && !s.rx.empty()) {
      Bytes& front = s.rx.front();
      const std::size_t n = std::min(into.size() - taken, front.size() - s.rx_front_offset);
      std::memcpy(into.data() + taken, front.data() + s.rx_front_offset, n);
      taken += n;
      s.rx_front_offset += n;
      if (s.rx_front_offset == front.size()) {
        s.rx.pop_front();
        s.rx_front_offset = 0;
      }
    }
    if (taken > 0) {
      s.rx_buffered -= taken;
      if (!closed_) {
        // Credit goes back only now that the reader has the bytes.
        ngtcp2_conn_extend_max_stream_offset(conn_, s.id, taken);
        ngtcp2_conn_extend_max_offset(conn_, taken);
      }
    } else if (s.rx_reset) {
      return Result<std::size_t>(runtime::unexpected(fmt::format("stream reset by peer (error {})", *s.rx_reset)));
    } else if (s.rx_fin) {
      return Result<std::size_t>(std::size_t{0});
    } else if (closed_) {
      return Result<std::size_t>(runtime::unexpected(*closed_));
    } else if (into.empty()) {
      return Result<std::size_t>(std::size_t{0});
    } else {
      return std::nullopt;
    }
  }
  // Sends the returned credit to the peer, which might otherwise sit at its limit and send nothing
  // more.
  schedule_flush();
  return Result<std::size_t>(taken);
}

std::optional<Result<void>> ConnectionCore::poll_write_room(StreamState& s) {
  std::lock_guard lk(m_);
  if (closed_) return Result<void>(runtime::unexpected(*closed_));
  if (s.tx_stopped)
    return Result<void>(runtime::unexpected(fmt::format("stream stopped by peer (error {})", *s.tx_stopped)));
  // Counts all bytes held, sent or not, until acknowledged. The limit is soft: at exactly 4 MiB
  // there is still room, and the next write may go past it by its full size. Since tx_base moves
  // by whole chunks, a large chunk counts in full until its last byte is acknowledged.
  if (s.tx_end - s.tx_base <= kSendBufferLimit) return Result<void>();
  return std::nullopt;
}

std::optional<Result<void>> ConnectionCore::poll_delivered(StreamState& s) {
  std::lock_guard lk(m_);
  // The transport closes a stream of ours once its data and its end are acknowledged.
  if (s.closed || (s.tx_base == s.tx_end && !s.fin_requested && s.tx_end > 0)) return Result<void>();
  if (closed_) return Result<void>(runtime::unexpected(*closed_));
  if (s.tx_stopped)
    return Result<void>(runtime::unexpected(fmt::format("stream stopped by peer (error {})", *s.tx_stopped)));
  return std::nullopt;
}

Result<void> ConnectionCore::queue_write(StreamState& s, std::span<const std::uint8_t> bytes) {
  {
    std::lock_guard lk(m_);
    if (closed_) return runtime::unexpected(*closed_);
    if (s.fin_requested) return runtime::unexpected(std::string("stream already finished"));
    if (s.tx_stopped) return runtime::unexpected(fmt::format("stream stopped by peer (error {})", *s.tx_stopped));
    if (bytes.empty()) return {};
    // The bytes are copied, so the caller's buffer is free on return. Appending to a deque leaves
    // existing chunks in place, which keeps ngtcp2's pointers into them valid. Room is not checked
    // here; callers ask poll_write_room first.
    s.tx.emplace_back(bytes.begin(), bytes.end());
    s.tx_end += bytes.size();
    tx_pending_.insert(s.id);
  }
  schedule_flush();
  return {};
}

Result<void> ConnectionCore::finish(StreamState& s) {
  {
    std::lock_guard lk(m_);
    if (closed_) return runtime::unexpected(*closed_);
    if (s.fin_requested) return {};
    s.fin_requested = true;
    // Needed even when all bytes have gone out, since a stream outside tx_pending_ is not visited
    // and its end would never be sent.
    tx_pending_.insert(s.id);
  }
  schedule_flush();
  return {};
}

void ConnectionCore::release(StreamState& s) {
  {
    std::lock_guard lk(m_);
    if (s.released) return;
    // From here recv_stream_data returns the credit of late bytes at once instead of buffering
    // them. The sending half is untouched: queued bytes and a requested end still go out while the
    // connection lives.
    s.released = true;
    const bool readable = s.remote || s.bidi;
    if (!closed_ && conn_ && readable) {
      if (s.rx_buffered > 0) {
        // Unread bytes are given back: they would otherwise shrink the connection's window for good.
        ngtcp2_conn_extend_max_offset(conn_, s.rx_buffered);
        s.rx.clear();
        s.rx_buffered = 0;
      }
      // Asks the peer to stop sending, which is pointless once its end, its reset or the stream's
      // close has been seen.
      if (!s.rx_fin && !s.rx_reset && !s.closed) ngtcp2_conn_shutdown_stream_read(conn_, s.id, 0);
    }
    // A closed connection gets no more transport callbacks to finish the stream, so the table's
    // reference is dropped right away.
    if (closed_) {
      const std::int64_t id = s.id;
      streams_.erase(id);
    } else {
      finish_stream_locked(s);
    }
  }
  schedule_flush();
}

Result<void> ConnectionCore::send_datagram(std::span<const std::uint8_t> bytes) {
  {
    std::lock_guard lk(m_);
    if (closed_) return runtime::unexpected(*closed_);
    if (bytes.size() > kMaxDatagramPayload) {
      return runtime::unexpected(
          fmt::format("datagram of {} bytes is larger than {}", bytes.size(), kMaxDatagramPayload));
    }
    // Success means queued, not sent: a later failure or close clears the queue.
    tx_datagrams_.emplace_back(bytes.begin(), bytes.end());
  }
  schedule_flush();
  return {};
}

std::optional<std::string> ConnectionCore::close_reason() const {
  std::lock_guard lk(m_);
  return closed_;
}

bool ConnectionCore::is_over() const {
  std::lock_guard lk(m_);
  return closed_.has_value();
}

bool ConnectionCore::handshake_completed() const {
  std::lock_guard lk(m_);
  return handshake_done_;
}

std::uint64_t ConnectionCore::dropped_datagrams() const {
  std::lock_guard lk(m_);
  return dropped_datagrams_;
}

boost::asio::ip::udp::endpoint ConnectionCore::remote_endpoint() const {
  // Takes no lock because addresses_ is not changed after construction. The result is the address
  // the core was created with, even if later packets came from another one.
  boost::asio::ip::udp::endpoint ep;
  std::memcpy(ep.data(), &addresses_.remote, addresses_.remote_len);
  ep.resize(addresses_.remote_len);
  return ep;
}

}  // namespace orvane::net::quic::detail
