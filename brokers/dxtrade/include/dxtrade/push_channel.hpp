#pragma once
// The push websocket, opened the way the server's web client opens its Atmosphere connection, and its first
// burst read into a fresh snapshot.
#include <string>
#include <string_view>
#include <vector>

#include "core/state/app_state.hpp"
#include "core/state/core_error.hpp"
#include "dxtrade/timings.hpp"
#include "net/websocket/blocking_socket.hpp"
#include "runtime/result.hpp"

namespace orvane::dxtrade {

// "https://" becomes "wss://" and "http://" becomes "ws://" wherever they stand, then the connector path and
// the Atmosphere query are appended.
std::string push_channel_url(std::string_view base_url);
// Host (the base URL's authority), Cookie (as given, also empty) and Origin (the base URL); the websocket
// client adds only its own Upgrade, Connection and Sec-WebSocket-* lines.
std::vector<net::websocket::Header> push_channel_headers(std::string_view base_url, std::string_view cookie);

struct PushConnection {
  core::AppState snapshot;  // connected, "Connected", with what the burst delivered
  std::string tracking_id;  // empty when the server sent none
  net::websocket::BlockingSocket socket;
};

// Fails only before the handshake is done (CoreError::WebSocket); after it, a Close, a dead connection or
// silence only shortens the burst.
runtime::Result<PushConnection, core::CoreError> connect_websocket(std::string_view base_url, std::string_view cookie,
                                                                   const DxTradeTimings& timings = {});

}  // namespace orvane::dxtrade
