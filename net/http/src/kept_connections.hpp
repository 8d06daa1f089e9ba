#pragma once
// The agent's own sockets, each with what is known of it, so that a kept connection can be looked at just
// before a request is written onto it.
//
// A server ends a connection it has kept idle (its keep-alive time-out) with a close_notify and a FIN, or a
// bare FIN, or a reset. Whatever it sent is waiting on the socket before the next request is written: a
// zero-time poll shows it, where libcurl 7.88's own check before reuse takes a waiting close_notify for data
// and the connection for alive. A request written onto such a connection never reaches the server, and
// libcurl could deliver it only by sending it again, which a change must never be. So the look comes first,
// and a connection that fails it takes nothing. What the look cannot see is a close still on the wire when
// the request is written: that request may or may not have been read, which the caller is told.
//
// A server may also name its time-out (Keep-Alive: timeout=N). A connection that has been idle for most of
// it is about to be closed, perhaps while the request is on its way: it is passed over.
#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::net::http::detail {

class KeptConnections {
 public:
  using Clock = std::chrono::steady_clock;

  // What a request is about to go on.
  struct Taken {
    curl_socket_t fd = CURL_SOCKET_BAD;
    std::uint64_t serial = 0;  // tells this connection from a later one that gets the same descriptor number
    bool closed_or_closing = false;
  };

  void opened(curl_socket_t fd);
  void closed(curl_socket_t fd);

  // The connection whose local end is `local_ip`:`local_port` is about to carry a request at `now`. A new
  // connection is taken as it is; one that carried a request before is looked at (above).
  Taken take(std::string_view local_ip, long local_port, Clock::time_point now);
  // The call that took `taken` has its answer at `now`; `keep_alive` is the time-out that answer named.
  void rested(const Taken& taken, Clock::time_point now, std::optional<std::chrono::milliseconds> keep_alive);

  // The time-out a Keep-Alive header value names ("timeout=5, max=100").
  static std::optional<std::chrono::milliseconds> keep_alive_timeout(std::string_view header_value);

 private:
  struct Entry {
    std::uint64_t serial = 0;
    std::string local;  // "ip port", read once the socket has its local end
    bool carried = false;
    Clock::time_point idle_since{};
    std::optional<std::chrono::milliseconds> keep_alive;
  };

  std::mutex m_;
  std::map<curl_socket_t, Entry> entries_;
  std::uint64_t next_serial_ = 0;
};

}  // namespace orvane::net::http::detail
