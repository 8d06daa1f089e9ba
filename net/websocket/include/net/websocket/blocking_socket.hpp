#pragma once
// The websocket for a thread that may block (a broker's reader thread). One thread uses it at a time.
//
// read(timeout) keeps one read pending underneath from call to call: a read that runs out of time
// gives TimedOut and leaves that read waiting, so the next call goes on with it and a message that was
// half received at the time-out still arrives whole. Pings are answered with a pong of the same
// payload while a read is pending, that is, while the owner keeps calling read().
//
//   auto socket = websocket::BlockingSocket::connect({.url = url, .headers = {{"Cookie", jar}}});
//   if (!socket) return fail(socket.error().message);
//   for (;;) {
//     auto r = socket->read(5s);
//     if (auto* m = std::get_if<websocket::Message>(&r)) handle(m->data);
//     else if (std::holds_alternative<websocket::TimedOut>(r)) tick();
//     else break;  // Closed or Error
//   }
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "net/websocket/connect_options.hpp"
#include "net/websocket/message.hpp"
#include "runtime/result.hpp"

namespace orvane::net::websocket {

class BlockingSocket {
 public:
  // Connects, does TLS for wss (peer and host name verified against the trust anchors of
  // net/tls_trust) and the handshake, all within options.connect_timeout.
  static runtime::Result<BlockingSocket, Error> connect(ConnectOptions options);

  BlockingSocket(BlockingSocket&&) noexcept;
  BlockingSocket& operator=(BlockingSocket&&) noexcept;
  // Drops the connection without a closing handshake if it is still open.
  ~BlockingSocket();

  ReadResult read(std::chrono::milliseconds timeout);

  runtime::Result<void, Error> send_text(std::string_view text);
  runtime::Result<void, Error> send_binary(std::string_view bytes);
  // A Ping frame (payload at most 125 bytes). Its Pong, like every frame the peer sends, moves
  // last_received() on while a read is pending; the Pong itself is not handed to read().
  runtime::Result<void, Error> send_ping(std::string_view payload = {});
  // When the peer last sent a frame of any kind, or when the handshake ended: a peer that answers
  // nothing, not even pings, is dead while its TCP connection still stands.
  std::chrono::steady_clock::time_point last_received() const;
  // Sends a Close without a status code and waits (up to close_timeout) for the peer's answer.
  runtime::Result<void, Error> close();
  runtime::Result<void, Error> close(std::uint16_t code, std::string_view reason = {});

  // False once the connection has ended (Close, error, or our close).
  bool is_open() const;

 private:
  struct State;
  explicit BlockingSocket(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace orvane::net::websocket
