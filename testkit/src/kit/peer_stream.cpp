/*
 * Reads and writes one socket, through OpenSSL when ssl_ is set and with recv and send otherwise.
 * fill appends to buffer_, and read_until and read_exact cut their results off its front, so bytes
 * beyond a request stay for the next call. Two flags tell how the connection was ended early:
 * after a reset the descriptor is closed, after close_idle only its sending side is, and with
 * either set fill and write_all fail.
 */
#include "peer_stream.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace orvane::testkit::kit {

PeerStream::PeerStream(int fd, SSL* ssl, std::function<void(int)> forget)
    : fd_(fd), ssl_(ssl), forget_(std::move(forget)) {}

PeerStream::~PeerStream() {
  if (ssl_) {
    // A second SSL_shutdown after close_idle would wait for the client's close_notify.
    if (!reset_ && !closed_idle_) SSL_shutdown(ssl_);
    SSL_free(ssl_);
  }
  // After a reset the descriptor is already forgotten and closed; closing it again could hit
  // another socket that was given the same number.
  if (!reset_) {
    if (forget_) forget_(fd_);
    ::close(fd_);
  }
}

bool PeerStream::fill() {
  if (reset_ || closed_idle_) return false;
  char chunk[16 * 1024];
  for (;;) {
    const int n = ssl_ ? SSL_read(ssl_, chunk, sizeof chunk) : static_cast<int>(::recv(fd_, chunk, sizeof chunk, 0));
    if (n > 0) {
      buffer_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    if (!ssl_ && n < 0 && errno == EINTR) continue;
    if (ssl_ && n <= 0 && SSL_get_error(ssl_, n) == SSL_ERROR_WANT_READ) continue;
    return false;
  }
}

std::optional<std::string> PeerStream::read_until(std::string_view delim, std::size_t max) {
  std::size_t searched = 0;
  for (;;) {
    const auto at = buffer_.find(delim, searched);
    if (at != std::string::npos) {
      std::string out = buffer_.substr(0, at + delim.size());
      buffer_.erase(0, at + delim.size());
      return out;
    }
    if (buffer_.size() > max) return std::nullopt;
    // Goes on where a delimiter split between two reads could begin: with 10 bytes buffered and a
    // delimiter of 4, the search resumes at 7.
    searched = buffer_.size() >= delim.size() ? buffer_.size() - delim.size() + 1 : 0;
    if (!fill()) return std::nullopt;
  }
}

std::optional<std::string> PeerStream::read_exact(std::size_t n) {
  while (buffer_.size() < n) {
    if (!fill()) return std::nullopt;
  }
  std::string out = buffer_.substr(0, n);
  buffer_.erase(0, n);
  return out;
}

bool PeerStream::wait_readable(std::chrono::milliseconds limit) {
  if (reset_) return true;
  // poll sees only the socket. Bytes already in buffer_, or decrypted and held by OpenSSL, have
  // left it and would be waited for in vain.
  if (!buffer_.empty() || (ssl_ && SSL_pending(ssl_) > 0)) return true;
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
}

bool PeerStream::write_all(std::string_view bytes) {
  if (reset_ || closed_idle_) return false;
  while (!bytes.empty()) {
    const int n = ssl_ ? SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()))
                       : static_cast<int>(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL));
    if (n <= 0) {
      if (!ssl_ && errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void PeerStream::reset() {
  if (reset_) return;
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  if (forget_) forget_(fd_);
  ::close(fd_);
  reset_ = true;
}

void PeerStream::close_idle(IdleEnd how) {
  if (reset_ || closed_idle_) return;
  if (how == IdleEnd::Reset) return reset();
  if (ssl_ && how == IdleEnd::CloseNotifyAndFin) SSL_shutdown(ssl_);
  ::shutdown(fd_, SHUT_WR);
  // The descriptor stays open and tracked until the destructor runs.
  closed_idle_ = true;
}

}  // namespace orvane::testkit::kit
