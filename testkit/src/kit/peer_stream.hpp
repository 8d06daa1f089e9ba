#pragma once
// One accepted connection of a fake server: a socket with TLS or without, read through a buffer of its
// own so that "is something there" can be answered with a time limit (plain blocking reads cannot).
#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "testkit/kit/http_message.hpp"

namespace orvane::testkit::kit {

class PeerStream {
 public:
  // Takes both; `ssl` is null for plain TCP. `forget` runs just before the socket is closed, so whoever
  // tracks the descriptor (to end it at shutdown) never touches a number the system has reused.
  PeerStream(int fd, SSL* ssl, std::function<void(int)> forget);
  ~PeerStream();
  PeerStream(const PeerStream&) = delete;
  PeerStream& operator=(const PeerStream&) = delete;

  // Up to and including `delim`; nullopt at the end of the stream or past `max` bytes.
  std::optional<std::string> read_until(std::string_view delim, std::size_t max);
  std::optional<std::string> read_exact(std::size_t n);
  // True when a byte can be read without blocking, or the peer has ended the stream.
  bool wait_readable(std::chrono::milliseconds limit);
  bool write_all(std::string_view bytes);
  // Closes with a TCP reset (linger 0) instead of an orderly end; the stream is unusable after it.
  void reset();
  // Ends the connection as a server whose keep-alive time-out ran out does, in the way `how` says. Nothing is
  // read or written after it.
  void close_idle(IdleEnd how);

 private:
  bool fill();  // one more read into the buffer; false at the end
  int fd_;
  SSL* ssl_;
  std::function<void(int)> forget_;
  std::string buffer_;
  bool reset_ = false;
  bool closed_idle_ = false;
};

}  // namespace orvane::testkit::kit
