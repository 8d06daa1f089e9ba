#pragma once
// A TCP socket as this client needs it: connect with a deadline, write everything, read exact byte counts.
// Error texts keep the operating system's words, except that a reset reads "connection reset by peer" in
// lower case, which the connect hints look for.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "net/tws/wire.hpp"

namespace orvane::net::tws::detail {

class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Socket& operator=(Socket&& o) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  int fd() const { return fd_; }
  // Wakes a reader blocked on this socket (it sees end of stream) without closing the descriptor under it.
  void shutdown_both() const;

 private:
  int fd_ = -1;
};

using Deadline = std::chrono::steady_clock::time_point;

std::string os_error_text(int error);

// "host:port"; the first resolved address that accepts.
TwsResult<Socket> connect_tcp(std::string_view address, Deadline deadline);

TwsResult<void> write_all(const Socket& socket, std::string_view bytes);

enum class ReadOutcome { Done, EndBeforeAny, EndInside, Failed, TimedOut };
struct ReadStatus {
  ReadOutcome outcome = ReadOutcome::Done;
  std::size_t count = 0;  // bytes read, for Done
  std::string error;      // for Failed
};
// Reads what has arrived, at most `size` bytes, waiting for at least one; without a deadline it blocks until
// bytes arrive or the stream ends (EndBeforeAny).
ReadStatus read_some(const Socket& socket, char* out, std::size_t size, std::optional<Deadline> deadline);

}  // namespace orvane::net::tws::detail
