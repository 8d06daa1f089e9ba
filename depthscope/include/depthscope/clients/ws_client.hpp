#pragma once
// The market-data client over a websocket: connects to the service URL with the API key, subscribes one
// symbol, turns every binary message into records on the handle's channels, answers the service's
// keep-alive texts, forwards depth commands, and connects again 5 seconds after every lost or failed
// connection (one that stopped answering pings counts as lost) until `shutdown` is raised. It ends for good
// once the application reads no more depth, trades or volume.
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "depthscope/clients/market_data_handle.hpp"
#include "runtime/watch.hpp"

namespace orvane::depthscope {

struct WsClientTimings {
  std::chrono::milliseconds retry_delay{5'000};
  // Name lookup, TCP, TLS and the opening handshake together: a server that accepts and never answers
  // costs one attempt, not the session.
  std::chrono::milliseconds connect_timeout{30'000};
  // One send; a server that stops reading ends the connection instead of holding the task.
  std::chrono::milliseconds send_timeout{30'000};
  // A websocket Ping every ping_interval; a connection on which nothing at all (no Pong, no message) has come
  // for silence_limit is lost, as one the server ended: a host that vanished without closing, or hangs, would
  // otherwise look connected for ever. A quiet service still answers the pings and stays connected.
  std::chrono::milliseconds ping_interval{15'000};
  std::chrono::milliseconds silence_limit{45'000};
};

// Starts the client task on `ex` and returns at once; nothing has touched the network yet. `server_url`
// is "ws://" or "wss://" (the peer's certificate and host name verified); it appears in log lines, the key
// never does.
MarketDataHandle spawn_ws_client(boost::asio::any_io_executor ex, std::string server_url, std::string symbol,
                                 std::optional<std::string> api_key, bool luld, bool level1,
                                 runtime::WatchReceiver<bool> shutdown, WsClientTimings timings = {});

}  // namespace orvane::depthscope
