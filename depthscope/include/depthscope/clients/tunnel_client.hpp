#pragma once
// A loopback TCP listener whose connections are carried to a remote service through the tunnel server,
// one bidirectional stream each of one shared QUIC connection. Nothing is contacted at start: the QUIC
// connection is made (and authorised once) by the first local connection, kept for the following ones,
// and made again by the next local connection after it was lost. Each stream names the service in one
// request line; after the server's reply the bytes are copied unchanged both ways, half-closes included.
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <string>

#include "runtime/result.hpp"
#include "runtime/task.hpp"
#include "runtime/watch.hpp"

namespace orvane::depthscope {

// A silent tunnel server would otherwise hold a local connection open for as long as the transport
// keeps the QUIC connection, and, while it holds the connect, every local connection queued behind it.
struct TunnelLimits {
  std::chrono::milliseconds connect{10'000};    // the name resolution, and then the QUIC handshake
  std::chrono::milliseconds auth{10'000};       // the authorisation line and its reply
  std::chrono::milliseconds handshake{15'000};  // each stream's service request and its reply
};

// Binds 127.0.0.1 on a port the system picks and answers that address; the tunnel runs on the calling
// task's executor until `stop_signal` is raised (true sent, or its sender gone). A stop closes the shared
// connection (code 0, "shutdown") and the listener; local connections already carried end as their
// streams fail.
runtime::Task<runtime::Result<boost::asio::ip::tcp::endpoint, std::string>> start_tunnel(
    std::string quic_url, std::string api_key, std::string service, runtime::WatchReceiver<bool> stop_signal,
    TunnelLimits limits = {});

}  // namespace orvane::depthscope
