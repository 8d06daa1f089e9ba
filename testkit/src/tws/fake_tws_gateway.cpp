/*
 * Plays the TWS end of the API socket on loopback. An accept thread starts one thread per
 * connection, which runs the caller's script on a session that reads length-prefixed frames,
 * records each message in the gateway and sends replies. Session and gateway share each socket's
 * holder, so other threads can end a connection or write to it. Where locks nest, the gateway's
 * `m_` or a socket's `write_m` is taken before that socket's `m`; keep that order to avoid
 * deadlock.
 */
#include "testkit/tws/fake_tws_gateway.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

namespace orvane::testkit::tws {

// Ends each field with a null byte and puts the payload size in front as four big-endian bytes.
// {"9", "1"} gives a payload of 4 bytes, so the prefix is 0, 0, 0, 4.
std::string frame_fields(const Fields& fields) {
  std::string payload;
  for (const auto& f : fields) {
    payload += f;
    payload.push_back('\0');
  }
  const auto n = static_cast<std::uint32_t>(payload.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>((n >> 16) & 0xFF), static_cast<char>((n >> 8) & 0xFF),
                  static_cast<char>(n & 0xFF)};
  return out + payload;
}

// Wakes a thread blocked on the socket but leaves the descriptor open, so its number cannot be
// reused while the session still works with it.
void SessionSocket::shutdown() {
  std::lock_guard lk(m);
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void SessionSocket::close(bool reset) {
  std::lock_guard lk(m);
  if (fd < 0) return;
  if (reset) {
    // Closing with a zero linger time sends a reset instead of the orderly end.
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  } else {
    ::shutdown(fd, SHUT_RDWR);
  }
  ::close(fd);
  // Marks the socket closed, which makes a second close, such as the one in the session's
  // destructor, do nothing.
  fd = -1;
}

FakeTwsSession::FakeTwsSession(std::shared_ptr<SessionSocket> socket, FakeTwsGateway& gateway, std::size_t index)
    : socket_(std::move(socket)), gateway_(gateway), index_(index) {}

FakeTwsSession::~FakeTwsSession() { close(); }

// Asked anew for each call, because another thread may close the socket. The lock is not held
// during the blocking call that follows; otherwise shutdown could not get in to interrupt it.
int FakeTwsSession::fd() const {
  std::lock_guard lk(socket_->m);
  return socket_->fd;
}

// One recv may return just part of the data, so it loops until `size` bytes are in. An orderly end
// and an error both give false.
bool FakeTwsSession::read_exact(char* out, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const auto n = ::recv(fd(), out + got, size - got, 0);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<std::string> FakeTwsSession::read_handshake() {
  char prefix[4];
  // The opening four bytes come without a length prefix; the client's version string follows as an
  // ordinary frame.
  if (!read_exact(prefix, 4) || std::memcmp(prefix, "API\0", 4) != 0) return std::nullopt;
  return read_frame();
}

std::optional<std::string> FakeTwsSession::read_frame() {
  // Unsigned bytes avoid sign extension when shifted: 0, 0, 1, 2 gives 258. A length of zero
  // yields an empty body, not a failure.
  unsigned char len[4];
  if (!read_exact(reinterpret_cast<char*>(len), 4)) return std::nullopt;
  const std::uint32_t n = (std::uint32_t(len[0]) << 24) | (std::uint32_t(len[1]) << 16) |
                          (std::uint32_t(len[2]) << 8) | std::uint32_t(len[3]);
  std::string body(n, '\0');
  if (!read_exact(body.data(), n)) return std::nullopt;
  return body;
}

void FakeTwsSession::send_hello(int server_version, const std::string& connection_time) {
  send({std::to_string(server_version), connection_time});
}

std::optional<Fields> FakeTwsSession::read_message() {
  for (;;) {
    auto frame = read_frame();
    if (!frame) return std::nullopt;
    auto fields = split_fields(*frame);
    gateway_.record(index_, fields);
    // While stalled, messages are still read and recorded but not handed to the script, so they
    // stay unanswered even after resume.
    if (!gateway_.stalled()) return fields;
  }
}

Fields FakeTwsSession::split_fields(const std::string& payload) {
  Fields fields;
  std::size_t start = 0;
  // "a\0\0b\0" splits into "a", "" and "b": empty fields are kept, since position gives a field
  // its meaning. An empty payload gives no fields.
  while (start < payload.size()) {
    auto end = payload.find('\0', start);
    if (end == std::string::npos) {
      // An unterminated last field is kept as sent, so a test sees the client's mistake.
      fields.push_back(payload.substr(start) + "<unterminated>");
      break;
    }
    fields.push_back(payload.substr(start, end - start));
    start = end + 1;
  }
  return fields;
}

void FakeTwsSession::send(const Fields& fields) { send_raw(frame_fields(fields)); }

void FakeTwsSession::send_raw(const std::string& bytes) {
  if (gateway_.stalled()) return;
  // Held for the whole message, so a frame from push cannot land in the middle of this one when
  // send takes it in pieces.
  std::lock_guard whole(socket_->write_m);
  std::size_t off = 0;
  while (off < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that would end the test process.
    const auto n = ::send(fd(), bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

void FakeTwsSession::close(bool reset) { socket_->close(reset); }

// Performs the opening exchange in protocol order: the greeting, the client's start message, then
// message 9 with the next order id and 15 with the accounts. Returns the start message, or nullopt
// if the client leaves first.
std::optional<Fields> FakeTwsSession::accept(int server_version, const std::string& accounts, int next_order_id) {
  if (!read_handshake()) return std::nullopt;
  send_hello(server_version);
  auto start = read_message();
  if (!start) return std::nullopt;
  send({"9", "1", std::to_string(next_order_id)});
  send({"15", "1", accounts});
  return start;
}

void FakeTwsSession::serve(const std::map<std::string, Responder>& responders) {
  while (auto m = read_message()) {
    if (m->empty()) continue;
    // Responders are chosen by the first field, the message id. A message without one is recorded
    // but gets no answer.
    if (auto it = responders.find(m->front()); it != responders.end()) it->second(*this, *m);
  }
}

FakeTwsGateway::FakeTwsGateway(Script script) : script_(std::move(script)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // The port stays zero in the address, so the system picks a free one, which getsockname reads
  // back below.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 16) != 0) {
    throw std::runtime_error("fake TWS gateway: cannot listen on loopback");
  }
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Started last, once the listening socket and port are ready for the thread to use.
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeTwsGateway::~FakeTwsGateway() {
  stop();
  ::close(listen_fd_);
}

void FakeTwsGateway::stop() {
  if (!stopping_.exchange(true)) ::shutdown(listen_fd_, SHUT_RDWR);
  // Joining the acceptor first guarantees that no session is added after the list below is taken.
  // The listening descriptor is closed in the destructor, when no thread uses it any more.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> sessions;
  {
    std::lock_guard lk(m_);
    // Scripts blocked in a read or a write see the connection end and return.
    for (auto& s : session_sockets_) s->shutdown();
    // The threads are moved out so that they are joined without `m_`, which a session may still
    // need to record a message.
    sessions.swap(sessions_);
  }
  for (auto& t : sessions) t.join();
}

std::string FakeTwsGateway::address() const { return "127.0.0.1:" + std::to_string(port_); }

void FakeTwsGateway::accept_loop() {
  while (!stopping_) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    std::lock_guard lk(m_);
    // The connection's index is its place in `received_`, which never shrinks, so indices stay
    // valid after a client leaves.
    const auto index = received_.size();
    received_.emplace_back();
    auto socket = std::make_shared<SessionSocket>();
    socket->fd = fd;
    session_sockets_.push_back(socket);
    // The thread shares ownership of the socket, and the session's destructor closes it when the
    // script returns.
    sessions_.emplace_back([this, socket, index] {
      FakeTwsSession session(socket, *this, index);
      script_(session);
    });
  }
}

std::size_t FakeTwsGateway::connections() const {
  std::lock_guard lk(m_);
  return received_.size();
}

std::vector<Fields> FakeTwsGateway::received(std::size_t connection) const {
  std::lock_guard lk(m_);
  if (connection >= received_.size()) return {};
  return received_[connection];
}

// Polls every 2 ms for up to 10 seconds. A message that arrived before the call counts, and a
// connection not made yet simply reads as empty, so a test may wait for it in advance.
bool FakeTwsGateway::wait_for(std::size_t connection, const std::string& message_id) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& m : received(connection)) {
      if (!m.empty() && m.front() == message_id) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

void FakeTwsGateway::drop_clients(bool reset) {
  std::lock_guard lk(m_);
  for (auto& s : session_sockets_) {
    std::lock_guard socket_lock(s->m);
    if (s->fd < 0) continue;
    if (reset) {
      // Dissolving the association of a connected socket sends a reset and keeps the descriptor for the
      // session that owns it.
      sockaddr unspec{};
      unspec.sa_family = AF_UNSPEC;
      (void)::connect(s->fd, &unspec, sizeof unspec);
    } else {
      ::shutdown(s->fd, SHUT_RDWR);
    }
  }
}

// Writes the bytes as they are, without a frame, and even while stalled. MSG_DONTWAIT keeps a
// client that does not read from blocking the gateway with its locks held.
void FakeTwsGateway::send_garbage(const std::string& bytes) {
  std::lock_guard lk(m_);
  for (auto& s : session_sockets_) {
    std::lock_guard socket_lock(s->m);
    if (s->fd >= 0) (void)::send(s->fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
}

void FakeTwsGateway::push(const Fields& fields) {
  if (stalled()) return;
  const std::string bytes = frame_fields(fields);
  std::vector<std::shared_ptr<SessionSocket>> sockets;
  {
    std::lock_guard lk(m_);
    // Copied so that `m_` is free while waiting for `write_m`, which a session blocked in a send
    // may hold for long.
    sockets = session_sockets_;
  }
  for (auto& s : sockets) {
    std::lock_guard whole(s->write_m);
    std::lock_guard socket_lock(s->m);
    if (s->fd >= 0) (void)::send(s->fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
}

// Silences the gateway with its connections left open, as a hung peer would be.
void FakeTwsGateway::stall() { stalled_ = true; }

void FakeTwsGateway::resume() { stalled_ = false; }

void FakeTwsGateway::record(std::size_t connection, Fields fields) {
  std::lock_guard lk(m_);
  // The index comes from accept_loop, which adds the entry before the session starts, so it is in
  // range.
  received_[connection].push_back(std::move(fields));
}

// The system picks the port, which is released before returning; nothing reserves it for the
// caller.
int unused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Makes a real connection, so probing a running gateway adds one to its connections() and takes an
// index.
bool listening_on_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool accepted = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return accepted;
}

}  // namespace orvane::testkit::tws
