#pragma once
// How to open a websocket, shared by both faces.
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace orvane::net::websocket {

struct Header {
  std::string name;
  std::string value;
};

struct ConnectOptions {
  std::string url;  // ws://host[:port]/path?query or wss://...
  // Sent after the websocket's own request lines, in this order. A Host here replaces the URL's
  // authority. The client adds no User-Agent and no extension offer (permessage-deflate stays off);
  // Upgrade, Connection and the Sec-WebSocket-* headers are the client's own and cannot be set here.
  std::vector<Header> headers;
  std::chrono::milliseconds connect_timeout{30'000};  // name lookup, TCP, TLS and the handshake together
  std::chrono::milliseconds send_timeout{30'000};     // one send; past it the connection is dropped
  std::chrono::milliseconds close_timeout{5'000};     // waiting for the peer's answer to our Close
  std::size_t max_message_size = 16 * 1024 * 1024;    // a bigger message is an error
  std::size_t incoming_capacity = 64;                 // Client only: messages read ahead of the caller
};

}  // namespace orvane::net::websocket
