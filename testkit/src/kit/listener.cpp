#include "listener.hpp"

#include "http_wire.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace orvane::testkit::kit {

namespace {

std::string last_ssl_error() {
  char buf[256] = {};
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

}  // namespace

Listener::Listener(std::optional<ServerTls> tls, Conversation conversation) : conversation_(std::move(conversation)) {
  // OpenSSL writes to the socket with plain write(): a client that has gone would kill the test
  // process with SIGPIPE instead of failing the write.
  static const bool sigpipe_ignored = [] { return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  (void)sigpipe_ignored;
  if (tls) {
    ssl_ctx_ = SSL_CTX_new(TLS_server_method());
    if (!ssl_ctx_ ||
        SSL_CTX_use_certificate_chain_file(ssl_ctx_, tls->cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ssl_ctx_, tls->key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      const std::string why = last_ssl_error();
      if (ssl_ctx_) SSL_CTX_free(ssl_ctx_);
      throw std::runtime_error("fake server certificate: " + why);
    }
    if (!tls->resume_sessions) {
      SSL_CTX_set_session_cache_mode(ssl_ctx_, SSL_SESS_CACHE_OFF);
      SSL_CTX_set_options(ssl_ctx_, SSL_OP_NO_TICKET);
      SSL_CTX_set_num_tickets(ssl_ctx_, 0);
    }
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int err = errno;
    if (listen_fd_ >= 0) ::close(listen_fd_);
    if (ssl_ctx_) SSL_CTX_free(ssl_ctx_);
    throw std::runtime_error("fake server socket: " + std::string(std::strerror(err)));
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

Listener::~Listener() {
  stop();
  ::close(listen_fd_);
  if (ssl_ctx_) SSL_CTX_free(ssl_ctx_);
}

void Listener::stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(m_);
    if (!stopping_) {
      stopping_ = true;
      ::shutdown(listen_fd_, SHUT_RDWR);
      for (int fd : live_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    stopped_cv_.notify_all();
  }
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lk(m_);
    threads.swap(connections_);
  }
  for (auto& t : threads) t.join();
}

void Listener::reset_connections() {
  std::lock_guard lk(m_);
  for (int fd : live_fds_) {
    // Dissolving the association of a connected TCP socket sends a reset at once, and leaves the descriptor
    // open for the thread that serves it (a close here could hand its number to another socket).
    sockaddr unspec{};
    unspec.sa_family = AF_UNSPEC;
    (void)::connect(fd, &unspec, sizeof unspec);
  }
}

std::string Listener::url(std::string_view plain_scheme, std::string_view tls_scheme, std::string_view host,
                          std::string_view path) const {
  return std::string(tls() ? tls_scheme : plain_scheme) + "://" + std::string(host) + ":" + std::to_string(port_) +
         std::string(path);
}

bool Listener::deliver(PeerStream& stream, const Reply& reply) {
  if (reply.delay.count() > 0 && !sleep_for(reply.delay)) return false;
  switch (reply.action) {
    case Reply::Action::Hang:
      wait_for_stop();
      return false;
    case Reply::Action::Reset:
      stream.reset();
      return false;
    case Reply::Action::Close:
      return false;
    case Reply::Action::Answer:
      break;
  }
  // Idle once the answer is on its way: the client may have read it, and ask for the close, before this
  // thread is back from writing.
  {
    std::lock_guard lk(m_);
    mark_idle(stream);
  }
  return stream.write_all(build_reply(reply));
}

void Listener::mark_idle(const PeerStream& stream) {
  if (idle_.count(&stream) == 0) idle_[&stream] = Idle{next_idle_++, idle_closes_asked_};
}

bool Listener::await_next_request(PeerStream& stream) {
  std::uint64_t asked = 0;
  {
    std::lock_guard lk(m_);
    if (stopping_) return false;
    mark_idle(stream);
    asked = idle_.at(&stream).asked;
  }
  const auto leave = [&](bool closing) {
    if (closing) {
      IdleEnd how = IdleEnd::CloseNotifyAndFin;
      {
        std::lock_guard lk(m_);
        how = idle_end_;
      }
      stream.close_idle(how);
    }
    {
      std::lock_guard lk(m_);
      idle_.erase(&stream);
      if (closing) ++closed_idle_;
    }
    stopped_cv_.notify_all();
    return !closing;
  };
  // Short looks, so that a close asked for takes effect soon; stop() shuts the socket down, which reads as the
  // next request's start and then fails to parse.
  for (;;) {
    bool asked_to_close = false;
    {
      std::lock_guard lk(m_);
      asked_to_close = idle_closes_asked_ != asked;
    }
    if (asked_to_close) return leave(true);
    if (stream.wait_readable(std::chrono::milliseconds(20))) return leave(false);
  }
}

std::size_t Listener::close_idle_connections(IdleEnd how) {
  std::unique_lock lk(m_);
  idle_end_ = how;
  std::set<std::uint64_t> closing;
  for (const auto& [stream, idle] : idle_) closing.insert(idle.id);
  const std::size_t closed_before = closed_idle_;
  ++idle_closes_asked_;
  stopped_cv_.wait(lk, [&] {
    if (stopping_) return true;
    for (const auto& [stream, idle] : idle_) {
      if (closing.count(idle.id) > 0) return false;
    }
    return true;
  });
  return closed_idle_ - closed_before;
}

bool Listener::sleep_for(std::chrono::milliseconds d) {
  std::unique_lock lk(m_);
  return !stopped_cv_.wait_for(lk, d, [this] { return stopping_; });
}

void Listener::wait_for_stop() {
  std::unique_lock lk(m_);
  stopped_cv_.wait(lk, [this] { return stopping_; });
}

void Listener::accept_loop() {
  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard lk(m_);
    if (stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    ++accepted_;
    live_fds_.insert(fd);
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

void Listener::serve(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto forget = [this](int closing) {
    std::lock_guard lk(m_);
    live_fds_.erase(closing);
  };
  SSL* ssl = nullptr;
  if (ssl_ctx_) {
    ssl = SSL_new(ssl_ctx_);
    SSL_set_fd(ssl, fd);
    // A client that refuses the certificate ends here; that refusal is what such a test looks at.
    if (SSL_accept(ssl) != 1) {
      ERR_clear_error();
      SSL_free(ssl);
      forget(fd);
      ::close(fd);
      return;
    }
    if (SSL_session_reused(ssl) == 1) ++resumed_;
  }
  PeerStream stream(fd, ssl, forget);
  conversation_(stream);
  {
    std::lock_guard lk(m_);
    idle_.erase(&stream);
  }
  stopped_cv_.notify_all();
}

}  // namespace orvane::testkit::kit
