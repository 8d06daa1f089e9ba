#pragma once
// A scripted websocket server on 127.0.0.1 (WSS with a test CA's certificate, or plain WS). It reads
// the opening handshake as raw HTTP (recorded like any request), answers 101, and hands the connection
// to the test's session function, which talks frame by frame: whole messages, pings, Close with or
// without a code, raw bytes (a frame cut short, a bad frame), a TCP reset. Frames are written and read
// by the kit itself from RFC 6455, not by the websocket library the clients use.
//
//   kit::WsServer server([](kit::WsPeer& peer) {
//     peer.send_text("hello");
//     auto frame = peer.next_frame();            // what the client sent, unmasked
//     if (frame && frame->opcode == kit::WsFrame::Text) peer.send_binary(frame->payload);
//     peer.send_close(1000, "bye");
//   }, kit::ServerTls::from(ca.server()));
//   ... connect to server.url("/stream") ...
//   EXPECT_EQ(server.handshakes().at(0).header("Origin"), "https://example.test");
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testkit/kit/http_message.hpp"
#include "testkit/kit/server_tls.hpp"

namespace orvane::testkit::kit {

struct WsFrame {
  enum Opcode : std::uint8_t { Continuation = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };
  std::uint8_t opcode = Text;
  bool fin = true;
  bool masked = false;  // every client frame must be
  std::string payload;  // unmasked

  // The status code of a Close frame; nullopt for one without a payload.
  std::optional<std::uint16_t> close_code() const;
};

// The bytes of one unmasked server frame, for send_raw: a whole frame, or a piece of one.
std::string ws_frame_bytes(std::uint8_t opcode, std::string_view payload, bool fin = true);

class PeerStream;
class Listener;
// Faults set off on a server for every connection open at the time (WsServer::close_all, send_to_all).
struct WsFaults;

// One accepted websocket connection, used by its session function only.
class WsPeer {
 public:
  WsPeer(PeerStream& stream, Listener& listener, RecordedRequest handshake,
         std::shared_ptr<WsFaults> faults = nullptr);

  const RecordedRequest& handshake() const { return handshake_; }

  bool send_text(std::string_view text);
  bool send_binary(std::string_view bytes);
  bool send_ping(std::string_view payload);
  // RFC 6455 5.5.3: the answer to a Ping carries the Ping's payload.
  bool send_pong(std::string_view payload);
  // Without a code the Close frame has no payload at all.
  bool send_close(std::optional<std::uint16_t> code = std::nullopt, std::string_view reason = {});
  bool send_raw(std::string_view bytes);

  // The next frame from the client, control frames included; nullopt when nothing came within `limit`
  // or the connection has ended, which gone() tells apart.
  std::optional<WsFrame> next_frame(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // True once a read has found the connection over: the client left (an orderly end, a reset, a frame cut
  // short), the server is stopping, or a fault ended it. A quiet client is not gone.
  bool gone() const { return gone_; }
  // True once the client has sent something or ended the connection; false when `limit` passed quietly.
  bool readable(std::chrono::milliseconds limit);
  // Ends the connection with a TCP reset; nothing can be sent after it.
  void reset();
  // Sleeps unless the server stops first; false when it stopped.
  bool sleep_for(std::chrono::milliseconds d);

 private:
  // Applies the server's faults set off since the last look; the session's thread does it, at its next send
  // or read, because that thread alone owns the socket. False once a fault has ended the connection.
  bool apply_faults();
  std::optional<WsFrame> read_frame();

  PeerStream& stream_;
  Listener& listener_;
  RecordedRequest handshake_;
  std::shared_ptr<WsFaults> faults_;
  std::size_t faults_applied_ = 0;
  bool closed_by_fault_ = false;
  bool gone_ = false;
};

class WsServer {
 public:
  // Runs on the connection's own thread once the handshake is answered; the connection ends when it
  // returns (an orderly TCP close unless the session reset it).
  using Session = std::function<void(WsPeer&)>;
  // Given the handshake request, an answer to refuse it with (e.g. 403), or nullopt to accept.
  using Gate = std::function<std::optional<Reply>(const RecordedRequest&)>;

  explicit WsServer(Session session, std::optional<ServerTls> tls = std::nullopt, Gate gate = nullptr);
  ~WsServer();
  WsServer(const WsServer&) = delete;
  WsServer& operator=(const WsServer&) = delete;

  std::uint16_t port() const;
  // "wss://127.0.0.1:PORT" (or ws) followed by `path`; url_for_host names another host (e.g. localhost).
  std::string url(std::string_view path = "/") const;
  std::string url_for_host(std::string_view host, std::string_view path = "/") const;

  std::vector<RecordedRequest> handshakes() const;
  bool wait_for_handshakes(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Sessions whose function has returned.
  bool wait_for_sessions_ended(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  std::size_t connections_accepted() const;
  // As HttpServer::close_idle_connections, for the plain HTTP requests that the gate answers on kept-alive
  // connections; websocket connections are not idle in that sense and stay.
  std::size_t close_idle_connections(IdleEnd how = IdleEnd::CloseNotifyAndFin);

  // Every open connection, handshakes under way too, ends with a TCP reset.
  void reset_connections();
  // Faults for every connection open now, each applied at its session's next send or read: a Close without
  // a status code, after which the connection's sends and reads fail; `bytes` as one text frame, or with
  // `raw` as they stand on the socket.
  void close_all();
  void send_to_all(std::string bytes, bool raw = false);
  void stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace orvane::testkit::kit
