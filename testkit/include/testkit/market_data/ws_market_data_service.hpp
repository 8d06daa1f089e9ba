#pragma once
// The market-data service's websocket face, for tests: it serves "/api/ws/l2" on 127.0.0.1 (WSS with a
// test CA's certificate, or plain WS), takes the key from the "api_key" query parameter, and plays one
// script per connection: wait for a command text, send frames (MessagePack maps numbered by "seq" from
// 1), texts, pings, a Close or a reset. Everything the client sends is kept frame by frame, and its pings
// are answered at every read; after its script a connection stays open, still reading, until the client or
// the server ends it.
//
//   WsMarketDataService service({{.steps = {WsAwaitCommand{"subscribe"}, WsServiceFrame::depth(0, "bid", 10.5, 200)}}},
//                               kit::ServerTls::from(ca.server()));
//   auto handle = spawn_ws_client(ex, service.url(), "AAPL", "key", false, false, stop_rx);
//   ... service.texts(0) == {R"({"action":"subscribe","symbol":"AAPL"})"}
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "testkit/kit/http_message.hpp"
#include "testkit/kit/server_tls.hpp"
#include "testkit/kit/ws_server.hpp"

namespace orvane::testkit {

using WsFrameValue = std::variant<std::int64_t, double, std::string>;

// One frame, sent as one binary message.
struct WsServiceFrame {
  // The map after "seq": "type" and the kind's fields, in this order. Doubles go out as 64-bit floats.
  std::vector<std::pair<std::string, WsFrameValue>> fields;
  // A number instead of the next one (a gap, a repeat); later frames count on from it.
  std::optional<std::uint64_t> seq;

  static WsServiceFrame depth(std::int64_t position, std::string side, double price, std::int64_t size,
                              std::int64_t operation = 0, std::string exchange = "NSDQ");
  static WsServiceFrame trade(std::string time, double price, std::int64_t size, std::string exchange = "NSDQ");
  static WsServiceFrame depth_status(std::string message);
  static WsServiceFrame luld(double limit_up, double limit_down);
  WsServiceFrame with_seq(std::uint64_t n) const {
    WsServiceFrame f = *this;
    f.seq = n;
    return f;
  }
};

// Reads what the client sends until a text whose JSON "action" is `action`; the connection ends when none
// comes within `limit`.
struct WsAwaitCommand {
  std::string action;
  std::chrono::milliseconds limit{10'000};
};
struct WsSendText {
  std::string text;
};
// Bytes as they stand, as one binary message: a frame that does not decode.
struct WsSendBinary {
  std::string bytes;
};
struct WsSendPing {
  std::string payload;
};
struct WsPause {
  std::chrono::milliseconds duration;
};
// Sends a Close and waits (up to 5 s) for the client's answer, which is kept; the connection ends.
struct WsSendClose {
  std::optional<std::uint16_t> code;
};
// Ends the connection with a TCP reset.
struct WsReset {};
// Follows the live feed: waits (up to `limit`) for a subscribe command ("subscribe" or "subscribe_l1"),
// sends what `greeting` gives for its symbol (the current book, say), then every frame that publish()
// hands out for that symbol, in order, following the client's later commands as LiveSubscription says,
// until the client or the server ends the connection.
struct WsFollowFeed {
  std::function<std::vector<WsServiceFrame>(const std::string& symbol, bool level1)> greeting;
  std::chrono::milliseconds limit{10'000};
};

using WsServiceStep = std::variant<WsAwaitCommand, WsServiceFrame, WsSendText, WsSendBinary, WsSendPing, WsPause,
                                   WsSendClose, WsReset, WsFollowFeed>;

struct WsServiceScript {
  std::vector<WsServiceStep> steps;
};

class WsMarketDataService {
 public:
  // Connection i follows scripts[i], the last script serving every later connection; no scripts at all
  // leaves every connection open and silent. With `accepted_key`, a handshake whose key differs is
  // refused with 401.
  explicit WsMarketDataService(std::vector<WsServiceScript> scripts, std::optional<kit::ServerTls> tls = std::nullopt,
                               std::optional<std::string> accepted_key = std::nullopt);
  ~WsMarketDataService();
  WsMarketDataService(const WsMarketDataService&) = delete;
  WsMarketDataService& operator=(const WsMarketDataService&) = delete;

  // ws(s)://127.0.0.1:PORT/api/ws/l2
  std::string url() const;
  std::uint16_t port() const;

  // Every handshake, refused ones included, as it arrived.
  std::vector<kit::RecordedRequest> handshakes() const;
  // Accepted connections, numbered in the order they came. A connection that has not come yet reads as
  // an empty one that has not ended.
  std::size_t connection_count() const;
  // The key of the handshake, percent-decoded; none when the URL had no "api_key" parameter.
  std::optional<std::string> api_key(std::size_t connection) const;
  // Everything the client sent on the connection, control frames included, in order.
  std::vector<kit::WsFrame> received(std::size_t connection) const;
  // The payloads of its text frames alone.
  std::vector<std::string> texts(std::size_t connection) const;
  // Every step of the connection's script has run.
  bool script_done(std::size_t connection) const;
  // The connection is over.
  bool ended(std::size_t connection) const;
  std::chrono::steady_clock::time_point accepted_at(std::size_t connection) const;

  // Faults. Until come_back() the service is a host that has stopped: no connection runs a step of its
  // script (each goes on where it stopped afterwards) or answers a ping, what clients send meanwhile is kept
  // and handled in order once it is back, no opening handshake is answered, and publish() hands out nothing.
  // The connections themselves stay up, and a client that leaves is still seen to go.
  void go_silent();
  void come_back();
  // Every open connection ends with a TCP reset; a client that connects again gets the next script.
  void drop_clients();
  // A service that is down: every open connection ends with a TCP reset and, until come_up(), every opening
  // handshake is refused with 503.
  void go_down();
  void come_up();
  // Every open connection receives `bytes` as one binary message (a frame that does not decode), at its
  // next send or read.
  void send_garbage(std::string bytes);

  // Queues `frame` for every connection following the feed of `symbol` that takes its kind, and returns
  // how many those were; it never waits for the sending. `on_sent` runs once, with the wall-clock time,
  // just before the first of them writes the frame to its socket.
  std::size_t publish(const std::string& symbol, const WsServiceFrame& frame,
                      std::function<void(std::chrono::system_clock::time_point)> on_sent = nullptr);

  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<kit::WsServer> server_;
};

}  // namespace orvane::testkit
