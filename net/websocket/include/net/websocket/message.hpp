#pragma once
// What a websocket read gives: a whole message as bytes with its kind, the peer's Close, a read that
// ran out of time (blocking face only), or an error. Text is handed over as the bytes that came.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace orvane::net::websocket {

enum class FrameKind { Text, Binary };

struct Message {
  FrameKind kind = FrameKind::Text;
  std::string data;
  bool operator==(const Message&) const = default;
};

// The peer closed the connection; a Close frame without a payload has no code.
struct Closed {
  std::optional<std::uint16_t> code;
  std::string reason;
  bool operator==(const Closed&) const = default;
};

// Nothing arrived within the read's time limit; the connection is as healthy as before.
struct TimedOut {
  bool operator==(const TimedOut&) const = default;
};

// The connection failed (reset, broken frame, TLS error...); it is unusable afterwards.
struct Error {
  std::string message;
  bool operator==(const Error&) const = default;
};

// Read results. After a Closed or an Error every further read gives that same end again.
using ReadResult = std::variant<Message, TimedOut, Closed, Error>;  // BlockingSocket::read
using Incoming = std::variant<Message, Closed, Error>;              // Client::incoming

}  // namespace orvane::net::websocket
