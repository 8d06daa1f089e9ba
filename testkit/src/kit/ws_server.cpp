/*
 * Runs a scripted WebSocket server. Each connection's thread goes through converse: it reads a
 * request, records it, lets the gate answer or checks the handshake, then sends the 101 and runs
 * the session with a WsPeer, which builds and parses frames over the stream. Faults set off by
 * close_all and send_to_all are not written by their caller. They go into a shared log, and each
 * peer writes those still due when its session next sends, asks for a frame or asks whether one is
 * readable.
 */
#include "testkit/kit/ws_server.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <condition_variable>
#include <mutex>

#include "http_wire.hpp"
#include "listener.hpp"

namespace orvane::testkit::kit {

namespace {

// Derives Sec-WebSocket-Accept as the WebSocket protocol lays down: the key's text, not decoded,
// with the protocol's fixed suffix, hashed with SHA-1 and put in base64.
std::string accept_key(const std::string& key) {
  const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  // The 20 digest bytes become 4 * 7 = 28 characters. The one extra byte is for the terminating
  // zero that EVP_EncodeBlock writes but does not count.
  unsigned char b64[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(b64, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n));
}

// Matches a whole item of a comma-separated list, without regard to case or the spaces around it:
// "keep-alive, Upgrade" holds "upgrade", but "upgraded" does not.
bool has_token(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    std::string_view piece = list.substr(0, comma);
    while (!piece.empty() && piece.front() == ' ') piece.remove_prefix(1);
    while (!piece.empty() && piece.back() == ' ') piece.remove_suffix(1);
    if (ieq(piece, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

bool closes(const RecordedRequest& req) { return has_token(req.header("Connection").value_or(""), "close"); }

bool closes(const Reply& reply) {
  for (const auto& h : reply.headers) {
    if (ieq(h.name, "Connection") && has_token(h.value, "close")) return true;
  }
  return false;
}

// The first byte weighs most: 03 e8 gives 3 * 256 + 232 = 1000.
std::uint64_t big_endian(std::string_view bytes) {
  std::uint64_t v = 0;
  for (char c : bytes) v = (v << 8) | static_cast<unsigned char>(c);
  return v;
}

}  // namespace

std::optional<std::uint16_t> WsFrame::close_code() const {
  // A close frame may come without a code, so a payload under two bytes means none was given.
  if (opcode != Close || payload.size() < 2) return std::nullopt;
  return static_cast<std::uint16_t>(big_endian(std::string_view(payload).substr(0, 2)));
}

// The length picks one of three forms: 5 goes into the second byte itself, 300 is written as 126
// and then 01 2c, and anything above 65535 as 127 and then eight bytes. The mask bit stays clear,
// as the protocol requires of a server.
std::string ws_frame_bytes(std::uint8_t opcode, std::string_view payload, bool fin) {
  std::string out;
  out.push_back(static_cast<char>((fin ? 0x80 : 0x00) | (opcode & 0x0f)));
  const std::uint64_t n = payload.size();
  if (n < 126) {
    out.push_back(static_cast<char>(n));
  } else if (n <= 0xffff) {
    out.push_back(static_cast<char>(126));
    for (int shift = 8; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
  } else {
    out.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
  }
  out.append(payload);
  return out;
}

// The log shared by a server and its peers only grows, so a peer needs no more than the count it
// has dealt with to find the entries still due.
struct WsFaults {
  struct Fault {
    enum class Kind { Close, Text, Raw };
    Kind kind;
    std::string bytes;
  };
  std::mutex m;
  std::vector<Fault> log;  // every fault set off so far, in order

  void add(Fault fault) {
    std::lock_guard lk(m);
    log.push_back(std::move(fault));
  }
};

WsPeer::WsPeer(PeerStream& stream, Listener& listener, RecordedRequest handshake, std::shared_ptr<WsFaults> faults)
    : stream_(stream), listener_(listener), handshake_(std::move(handshake)), faults_(std::move(faults)) {
  // A connection meets only the faults set off while it is open.
  if (faults_) {
    std::lock_guard lk(faults_->m);
    faults_applied_ = faults_->log.size();
  }
}

// Writes the faults logged since this peer last looked. False means that a Close fault has ended
// the peer, now or earlier, and that the caller must not use the stream further.
bool WsPeer::apply_faults() {
  if (closed_by_fault_) return false;
  if (!faults_) return true;
  // Copied out so that the writes, which can block, happen without the lock; a slow client then
  // holds up neither other peers nor a call that logs a fault. With five entries logged and three
  // applied, the last two are copied.
  std::vector<WsFaults::Fault> due;
  {
    std::lock_guard lk(faults_->m);
    due.assign(faults_->log.begin() + static_cast<std::ptrdiff_t>(faults_applied_), faults_->log.end());
    faults_applied_ = faults_->log.size();
  }
  using Kind = WsFaults::Fault::Kind;
  for (const auto& fault : due) {
    if (fault.kind == Kind::Close) {
      (void)stream_.write_all(ws_frame_bytes(WsFrame::Close, {}));
      // Faults logged behind a Close are dropped: faults_applied_ already counts them, and this
      // flag stops later calls at the top.
      closed_by_fault_ = true;
      return false;
    }
    (void)stream_.write_all(fault.kind == Kind::Text ? ws_frame_bytes(WsFrame::Text, fault.bytes) : fault.bytes);
  }
  return true;
}

bool WsPeer::send_text(std::string_view text) { return send_raw(ws_frame_bytes(WsFrame::Text, text)); }
bool WsPeer::send_binary(std::string_view bytes) { return send_raw(ws_frame_bytes(WsFrame::Binary, bytes)); }
bool WsPeer::send_ping(std::string_view payload) { return send_raw(ws_frame_bytes(WsFrame::Ping, payload)); }
bool WsPeer::send_pong(std::string_view payload) { return send_raw(ws_frame_bytes(WsFrame::Pong, payload)); }

// The reason is sent only with a code, because in a close payload it can only follow the two code
// bytes.
bool WsPeer::send_close(std::optional<std::uint16_t> code, std::string_view reason) {
  std::string payload;
  if (code) {
    payload.push_back(static_cast<char>(*code >> 8));
    payload.push_back(static_cast<char>(*code & 0xff));
    payload.append(reason);
  }
  return send_raw(ws_frame_bytes(WsFrame::Close, payload));
}

// Faults that are due go out ahead of these bytes, and after a Close fault nothing more is
// written.
bool WsPeer::send_raw(std::string_view bytes) { return apply_faults() && stream_.write_all(bytes); }

// The limit covers the wait for the first byte; once there is one, read_frame blocks until the
// frame is complete. A time-out also returns nullopt but leaves gone_ as it was, which keeps a
// quiet client apart from an ended one. A fault logged during the wait is applied at the next
// call.
std::optional<WsFrame> WsPeer::next_frame(std::chrono::milliseconds limit) {
  if (!apply_faults()) {
    gone_ = true;
    return std::nullopt;
  }
  if (!stream_.wait_readable(limit)) return std::nullopt;
  // Readable and then nothing to read is the end of the stream.
  auto frame = read_frame();
  if (!frame) gone_ = true;
  return frame;
}

// Returns a single frame as it came: fragments are not joined, and pings and closes are not
// answered here, so the session sees each of them.
std::optional<WsFrame> WsPeer::read_frame() {
  auto head = stream_.read_exact(2);
  if (!head) return std::nullopt;
  WsFrame frame;
  const auto b0 = static_cast<unsigned char>((*head)[0]);
  const auto b1 = static_cast<unsigned char>((*head)[1]);
  frame.fin = (b0 & 0x80) != 0;
  frame.opcode = b0 & 0x0f;
  frame.masked = (b1 & 0x80) != 0;
  // Up to 125 this is the length itself. 126 and 127 announce two or eight more bytes that hold
  // it, so 126 followed by 01 2c means 300.
  std::uint64_t size = b1 & 0x7f;
  if (size >= 126) {
    auto ext = stream_.read_exact(size == 126 ? 2 : 8);
    if (!ext) return std::nullopt;
    size = big_endian(*ext);
  }
  std::string mask;
  if (frame.masked) {
    auto m = stream_.read_exact(4);
    if (!m) return std::nullopt;
    mask = std::move(*m);
  }
  auto payload = stream_.read_exact(static_cast<std::size_t>(size));
  if (!payload) return std::nullopt;
  if (frame.masked) {
    // The four mask bytes repeat over the payload, and a second XOR with them restores the text.
    for (std::size_t i = 0; i < payload->size(); ++i) (*payload)[i] = static_cast<char>((*payload)[i] ^ mask[i % 4]);
  }
  frame.payload = std::move(*payload);
  return frame;
}

// Also true once a Close fault has ended the peer, so that a session waiting for input wakes up
// and gets nullopt from next_frame.
bool WsPeer::readable(std::chrono::milliseconds limit) {
  if (!apply_faults()) {
    gone_ = true;
    return true;
  }
  return stream_.wait_readable(limit);
}

void WsPeer::reset() { stream_.reset(); }

bool WsPeer::sleep_for(std::chrono::milliseconds d) { return listener_.sleep_for(d); }

// The mutex guards handshakes and ended, and changed is notified after either grows. session and
// gate are set before the listener exists and only read afterwards; connections run them at the
// same time without a lock.
struct WsServer::State {
  Session session;
  Gate gate;
  mutable std::mutex m;
  mutable std::condition_variable changed;
  std::vector<RecordedRequest> handshakes;
  std::size_t ended = 0;
  std::unique_ptr<Listener> listener;
  std::shared_ptr<WsFaults> faults = std::make_shared<WsFaults>();

  // A plain HTTP request that the gate answers keeps its connection, as HTTP/1.1 does, unless either side said
  // "Connection: close"; the next request on it is read and gated like the first.
  void converse(PeerStream& stream) {
    std::optional<RecordedRequest> req;
    std::optional<std::string> key;
    for (std::size_t earlier = 0;; ++earlier) {
      if (earlier > 0 && !listener->await_next_request(stream)) return;
      req = read_request(stream);
      if (!req) return;
      req->earlier_on_connection = earlier;
      {
        std::lock_guard lk(m);
        // Recorded ahead of the gate, so refused handshakes and plain HTTP requests count for
        // wait_for_handshakes too.
        handshakes.push_back(*req);
      }
      changed.notify_all();
      std::optional<Reply> refusal = gate ? gate(*req) : std::nullopt;
      key = req->header("Sec-WebSocket-Key");
      // What the gate lets through must still be a valid handshake. A missing version header
      // compares unequal to "13" and is refused like a wrong one.
      if (!refusal && (!key || !ieq(req->method, "GET") ||
                       !has_token(req->header("Upgrade").value_or(""), "websocket") ||
                       !has_token(req->header("Connection").value_or(""), "upgrade") ||
                       req->header("Sec-WebSocket-Version") != "13")) {
        refusal = Reply::text(400, "not a websocket handshake");
      }
      if (!refusal) break;
      // A refusal is delivered as any answer is: its delay, a reset, a close or a hang as scripted.
      if (!listener->deliver(stream, *refusal) || refusal->raw || req->header("Upgrade") ||
          closes(*req) || closes(*refusal)) {
        return;
      }
    }
    Reply accept;
    accept.status = 101;
    accept.header("Upgrade", "websocket").header("Connection", "Upgrade").header("Sec-WebSocket-Accept", accept_key(*key));
    // Written directly because deliver would mark the connection idle, and close_idle_connections
    // must not end a running session.
    if (!stream.write_all(build_reply(accept))) return;
    // The peer reads from the same stream, so frames that a client sent right behind its handshake
    // are still in the buffer.
    WsPeer peer(stream, *listener, std::move(*req), faults);
    session(peer);
    {
      std::lock_guard lk(m);
      // Counts sessions that have returned; a refused handshake or a failed write of the 101 never
      // gets here.
      ++ended;
    }
    changed.notify_all();
  }
};

WsServer::WsServer(Session session, std::optional<ServerTls> tls, Gate gate) : state_(std::make_shared<State>()) {
  state_->session = std::move(session);
  state_->gate = std::move(gate);
  // Created last, because its thread may accept a client and call converse before this constructor
  // returns.
  state_->listener = std::make_unique<Listener>(std::move(tls), [s = state_.get()](PeerStream& p) { s->converse(p); });
}

WsServer::~WsServer() { stop(); }

void WsServer::reset_connections() { state_->listener->reset_connections(); }

// Returns before the frame is sent: a session that leaves its peer alone delays it, and
// connections opened later do not get it.
void WsServer::close_all() { state_->faults->add({WsFaults::Fault::Kind::Close, {}}); }

// With raw the bytes are written as they stand, without a frame header; otherwise each peer wraps
// them in a text frame.
void WsServer::send_to_all(std::string bytes, bool raw) {
  state_->faults->add({raw ? WsFaults::Fault::Kind::Raw : WsFaults::Fault::Kind::Text, std::move(bytes)});
}

// Joins the connection threads, so it must not be called from a session or a gate, whose own
// thread it would wait for.
void WsServer::stop() { state_->listener->stop(); }

std::uint16_t WsServer::port() const { return state_->listener->port(); }

std::string WsServer::url(std::string_view path) const { return url_for_host("127.0.0.1", path); }

std::string WsServer::url_for_host(std::string_view host, std::string_view path) const {
  return state_->listener->url("ws", "wss", host, path);
}

std::vector<RecordedRequest> WsServer::handshakes() const {
  std::lock_guard lk(state_->m);
  return state_->handshakes;
}

bool WsServer::wait_for_handshakes(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(state_->m);
  return state_->changed.wait_for(lk, limit, [&] { return state_->handshakes.size() >= n; });
}

bool WsServer::wait_for_sessions_ended(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(state_->m);
  return state_->changed.wait_for(lk, limit, [&] { return state_->ended >= n; });
}

std::size_t WsServer::connections_accepted() const { return state_->listener->accepted(); }

std::size_t WsServer::close_idle_connections(IdleEnd how) {
  return state_->listener->close_idle_connections(how);
}

}  // namespace orvane::testkit::kit
