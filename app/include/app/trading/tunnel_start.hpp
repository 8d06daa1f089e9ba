#pragma once
// The QUIC tunnel's start, as the broker connect and the market-depth session both reach it.
#include <cstdint>
#include <functional>
#include <string>

#include "runtime/result.hpp"
#include "runtime/task.hpp"
#include "runtime/watch.hpp"

namespace orvane::app {

// Where the tunnel listens.
struct TunnelAddress {
  std::string ip;
  std::uint16_t port = 0;
  bool operator==(const TunnelAddress&) const = default;
};
// "127.0.0.1:4002"; an IPv6 address in brackets.
std::string to_string(const TunnelAddress& address);

// The market-data library's start_tunnel: QUIC URL, API key, service name and the receiving side of the
// tunnel's stop signal; answers the local listener's address or the error text the user reads. The tunnel
// ends once the signal is raised (true sent, or its sender dropped).
using TunnelStart = std::function<runtime::Task<runtime::Result<TunnelAddress, std::string>>(
    std::string quic_url, std::string api_key, std::string service, runtime::WatchReceiver<bool> stop)>;

// The market-data library's QUIC tunnel.
TunnelStart quic_tunnel();

}  // namespace orvane::app
