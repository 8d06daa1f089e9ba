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
  // Liveness, zero for off. A Ping every ping_interval while the connection is open; and once nothing at all
  // (no message, no Pong, no frame of any kind) has come for silence_limit while a read was waiting for it,
  // the connection ends with an Error. A peer that is still there answers pings however quiet it is; a host
  // that vanished without closing, or hangs, does not, and its TCP connection would otherwise look open for
  // ever. Time in which the owner held reading back (a full Client channel) is not counted as silence. The
  // blocking face looks only while one of its calls runs.
  std::chrono::milliseconds ping_interval{0};
  std::chrono::milliseconds silence_limit{0};
};

}  // namespace orvane::net::websocket
