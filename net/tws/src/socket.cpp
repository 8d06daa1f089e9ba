/*
 * Opens TCP connections under a deadline and moves raw bytes over them, returning failures as
 * values that carry the operating system's error text. An address is split and resolved, and its
 * results are tried in turn until one connects; the socket handed back is blocking again and owned
 * by a Socket. Writing and reading then use that descriptor and retry when a signal interrupts
 * them. The deadline is one absolute point in time, so a later address gets what the earlier ones
 * left over.
 */
#include "socket.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace orvane::net::tws::detail {

// Closes the descriptor held so far, then leaves the source at -1 so that its destructor closes
// nothing. Without the self check, an object assigned to itself would close its own live
// descriptor.
Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

void Socket::shutdown_both() const {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

std::string os_error_text(int error) {
  if (error == ECONNRESET) return fmt::format("connection reset by peer (os error {})", error);
  if (error == EPIPE) return fmt::format("connection reset: broken pipe (os error {})", error);
  return fmt::format("{} (os error {})", std::strerror(error), error);
}

namespace {

struct AddrInfoDeleter {
  void operator()(addrinfo* p) const { ::freeaddrinfo(p); }
};

// Clamped at 0 because poll takes a negative timeout as "wait forever". With 0 it checks once and
// returns.
int remaining_ms(Deadline deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// One address, non-blocking so the deadline holds, then back to blocking for the reader thread.
TwsResult<Socket> connect_one(const addrinfo& ai, Deadline deadline) {
  Socket s(::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC, ai.ai_protocol));
  if (s.fd() < 0) return runtime::unexpected(TwsError{os_error_text(errno)});
  const int flags = ::fcntl(s.fd(), F_GETFL);
  ::fcntl(s.fd(), F_SETFL, flags | O_NONBLOCK);
  // An immediate success skips the wait; EINPROGRESS means the attempt is still running.
  if (::connect(s.fd(), ai.ai_addr, ai.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return runtime::unexpected(TwsError{os_error_text(errno)});
    pollfd p{s.fd(), POLLOUT, 0};
    int n = 0;
    // The time left is computed again for each retry, so repeated signals cannot stretch the
    // deadline.
    do {
      n = ::poll(&p, 1, remaining_ms(deadline));
    } while (n < 0 && errno == EINTR);
    if (n == 0) return runtime::unexpected(TwsError{"TCP connect timed out"});
    // A writable socket says that the attempt is over, not that it succeeded; SO_ERROR holds the
    // outcome.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return runtime::unexpected(TwsError{os_error_text(err)});
  }
  ::fcntl(s.fd(), F_SETFL, flags & ~O_NONBLOCK);
  // Turns off Nagle's algorithm, so a small request is not held back to be merged with later ones.
  int one = 1;
  ::setsockopt(s.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return s;
}

}  // namespace

TwsResult<Socket> connect_tcp(std::string_view address, Deadline deadline) {
  // The last colon splits host from port, so "[::1]:80" gives "[::1]" and "80". The brackets come
  // off below, since getaddrinfo wants the bare address.
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == address.size()) {
    return runtime::unexpected(TwsError{fmt::format("invalid address \"{}\": expected host:port", address)});
  }
  std::string host(address.substr(0, colon));
  const std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* raw = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &raw); rc != 0) {
    return runtime::unexpected(TwsError{fmt::format("cannot resolve \"{}\": {}", address, ::gai_strerror(rc))});
  }
  std::unique_ptr<addrinfo, AddrInfoDeleter> list(raw);
  TwsError last{"no address to connect to"};
  for (auto* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    auto s = connect_one(*ai, deadline);
    if (s) return std::move(*s);
    last = std::move(s.error());
  }
  return runtime::unexpected(std::move(last));
}

TwsResult<void> write_all(const Socket& socket, std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take fewer bytes than offered, so the loop drops what went out and goes on.
    // MSG_NOSIGNAL turns a broken pipe into EPIPE instead of a SIGPIPE that would end the process.
    const auto n = ::send(socket.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return runtime::unexpected(TwsError{os_error_text(errno)});
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

ReadStatus read_some(const Socket& socket, char* out, std::size_t size, std::optional<Deadline> deadline) {
  for (;;) {
    if (deadline) {
      pollfd p{socket.fd(), POLLIN, 0};
      const int n = ::poll(&p, 1, remaining_ms(*deadline));
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) return {ReadOutcome::TimedOut, 0, {}};
    }
    const auto n = ::recv(socket.fd(), out, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {ReadOutcome::Failed, 0, os_error_text(errno)};
    }
    // recv also returns 0 for a zero-length buffer, so `size` must be positive for this to mean
    // end of stream.
    if (n == 0) return {ReadOutcome::EndBeforeAny, 0, {}};
    return {ReadOutcome::Done, static_cast<std::size_t>(n), {}};
  }
}

}  // namespace orvane::net::tws::detail
