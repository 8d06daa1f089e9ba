/*
 * Tracks open sockets by descriptor and judges, just before a request is written, whether a
 * connection that carried one before is still fit for it. An entry begins when its socket opens,
 * learns its local address during a later lookup, and is matched by that address when a request
 * takes it. The answer then restarts the idle clock and may bring a time-out, which the next take
 * weighs together with a zero-time poll. One mutex guards the entries and the serial counter.
 */
#include "kept_connections.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace orvane::net::http::detail {

namespace {

// "ip port" of the socket's local end; empty while it has none.
std::string local_end(curl_socket_t fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
  char ip[INET6_ADDRSTRLEN] = {};
  unsigned port = 0;
  if (address.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
    if (!::inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip)) return {};
    port = ntohs(in->sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address);
    if (!::inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip)) return {};
    port = ntohs(in6->sin6_port);
  }
  // An unbound socket reports port 0 and an address family other than these two leaves it 0; the
  // empty result makes the next take ask again.
  if (port == 0) return {};
  return std::string(ip) + " " + std::to_string(port);
}

// Anything at all waiting on an idle HTTP/1.1 connection is its end: the server sends nothing unasked.
bool anything_waiting(curl_socket_t fd) {
  pollfd look{fd, POLLIN | POLLPRI, 0};
  // A failed poll returns -1, so it counts as something waiting too.
  return ::poll(&look, 1, 0) != 0;
}

}  // namespace

void KeptConnections::opened(curl_socket_t fd) {
  std::lock_guard lock(m_);
  // Replaces whatever an earlier socket with this number left behind. Serials start at 1, so the 0
  // in an unmatched Taken fits no entry.
  entries_[fd] = Entry{.serial = ++next_serial_};
}

void KeptConnections::closed(curl_socket_t fd) {
  std::lock_guard lock(m_);
  entries_.erase(fd);
}

KeptConnections::Taken KeptConnections::take(std::string_view local_ip, long local_port, Clock::time_point now) {
  const std::string wanted = std::string(local_ip) + " " + std::to_string(local_port);
  std::lock_guard lock(m_);
  for (auto& [fd, entry] : entries_) {
    if (entry.local.empty()) entry.local = local_end(fd);
    if (entry.local != wanted) continue;
    Taken taken{fd, entry.serial, false};
    if (!entry.carried) {
      entry.carried = true;
      return taken;
    }
    // Most of the time-out gone: the server measures it from a little earlier (its answer was on the way), and
    // the request would reach it a little later.
    const bool nearly_timed_out = entry.keep_alive && now - entry.idle_since >= *entry.keep_alive * 3 / 4;
    taken.closed_or_closing = nearly_timed_out || anything_waiting(fd);
    return taken;
  }
  return {};
}

void KeptConnections::rested(const Taken& taken, Clock::time_point now,
                             std::optional<std::chrono::milliseconds> keep_alive) {
  std::lock_guard lock(m_);
  const auto it = entries_.find(taken.fd);
  if (it == entries_.end() || it->second.serial != taken.serial) return;  // closed since
  it->second.idle_since = now;
  // An answer that names no time-out leaves the earlier one in force.
  if (keep_alive) it->second.keep_alive = keep_alive;
}

std::optional<std::chrono::milliseconds> KeptConnections::keep_alive_timeout(std::string_view value) {
  while (!value.empty()) {
    const auto comma = value.find(',');
    std::string_view part = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    constexpr std::string_view kName = "timeout=";
    if (part.size() <= kName.size() || !std::equal(kName.begin(), kName.end(), part.begin(), [](char a, char b) {
          return a == std::tolower(static_cast<unsigned char>(b));
        })) {
      continue;
    }
    part.remove_prefix(kName.size());
    long seconds = 0;
    // Parsing stops at the first non-digit: "timeout=5, max=100" is cut at the comma and gives
    // 5000 ms.
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), seconds);
    if (error != std::errc() || seconds < 0) return std::nullopt;
    return std::chrono::seconds(seconds);
  }
  return std::nullopt;
}

}  // namespace orvane::net::http::detail
