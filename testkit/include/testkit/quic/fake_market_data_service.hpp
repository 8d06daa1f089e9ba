#pragma once
// A market-data service for tests, on QUIC: TLS with the test CA's certificate, ALPN "quillmark-l2"
// only. On each connection it reads the command lines from the first client-opened stream (keeping
// every byte as it came), answers the first line with the script's auth reply, and once a subscribe
// line arrives sends the script's frames, each as one datagram or one unidirectional stream (4-byte
// big-endian length, the frame, then the end of the stream), numbered by "seq" from 1.
#include <chrono>
#include <cstddef>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/result.hpp"
#include "runtime/runtime.hpp"
#include "testkit/scoped_env.hpp"
#include "testkit/test_ca.hpp"

namespace orvane::testkit {

// A fresh test CA that the process trusts, alone, while `env` lives: SSL_CERT_FILE names it and
// SSL_CERT_DIR is unset.
runtime::Result<TestCa, std::string> trusted_test_ca(ScopedEnv& env);

using FrameValue = std::variant<std::int64_t, double, std::string>;

struct FakeFrame {
  enum class Via { Datagram, Stream };
  Via via = Via::Datagram;
  // The frame's map after "seq": "type" and the kind's fields, in this order.
  std::vector<std::pair<std::string, FrameValue>> fields;
  // Faults. A number instead of the next one (a gap, a repeat); later frames count on from it.
  std::optional<std::uint64_t> seq;
  // Bytes sent as they stand instead of an encoded frame (a malformed frame).
  std::optional<std::string> raw;
  // Streams only: the length written in front instead of the frame's own.
  std::optional<std::uint32_t> announced_length;

  static FakeFrame depth(std::int64_t position, std::string side, double price, std::int64_t size,
                         Via via = Via::Datagram);
  static FakeFrame trade(std::string time, double price, std::int64_t size, Via via = Via::Datagram);
  static FakeFrame depth_status(std::string message, Via via = Via::Datagram);
  // A depth frame grown to exactly `bytes` with a key no kind lists.
  static FakeFrame padded_depth(std::size_t bytes, Via via = Via::Stream);
};

struct FakeConnectionScript {
  std::string auth_reply = R"({"type":"auth","status":"ok"})";
  bool answer_auth = true;  // false: the line is read and never answered (a silent service)
  // With a key: an authorisation line whose "api_key" differs is answered with a refusal (a line without
  // "ok") and nothing further is served on the connection.
  std::optional<std::string> accepted_key;
  std::vector<FakeFrame> frames;
  std::size_t repeat = 1;  // the frame list this many times over
  enum class After { Stay, Drop };
  After after = After::Stay;  // Drop: close the connection (error code 1) once the frames are sent
  // Sent after each "set_depth" line, numbered on from 1 again: the service's answer to a depth change.
  std::vector<FakeFrame> on_set_depth;
  // A pause before each frame after the first: with `repeat`, a market that keeps moving.
  std::chrono::milliseconds interval{0};
  // A live connection: on its subscribe line it sends what `live` gives for the symbol (the current book,
  // say; `level1` for "subscribe_l1"), then every frame that publish() hands out for that symbol, in order,
  // until it ends; `frames` and `repeat` are not played. Its "set_depth" lines limit the depth frames to
  // positions below the depth asked for (10 until then), a level-1 connection takes no depth or snapshot
  // frames, and "luld" frames go only where "subscribe_luld" came.
  std::function<std::vector<FakeFrame>(const std::string& symbol, bool level1)> live;
};

class FakeMarketDataService {
 public:
  // Connection i follows scripts[i], the last script serving every later connection. `cert` defaults to
  // the CA's certificate for 127.0.0.1 and localhost; `address` is "127.0.0.1" or "::1".
  static runtime::Result<FakeMarketDataService, std::string> start(runtime::Runtime& rt, const TestCa& ca,
                                                                   std::vector<FakeConnectionScript> scripts,
                                                                   const std::string& address = "127.0.0.1",
                                                                   const IssuedCert* cert = nullptr);
  FakeMarketDataService(FakeMarketDataService&&) noexcept;
  FakeMarketDataService& operator=(FakeMarketDataService&&) noexcept;
  ~FakeMarketDataService();

  std::string url() const;  // quic://127.0.0.1:PORT or quic://[::1]:PORT
  std::uint16_t port() const;

  std::size_t connection_count() const;
  // Everything connection i sent on its command stream, byte for byte.
  std::string received(std::size_t connection) const;
  std::vector<std::string> lines(std::size_t connection) const;  // without their line feeds
  std::size_t frames_sent(std::size_t connection) const;
  bool sending_done(std::size_t connection) const;
  std::chrono::steady_clock::time_point accepted_at(std::size_t connection) const;
  std::chrono::steady_clock::time_point done_at(std::size_t connection) const;
  // How connection i ended as the service saw it; none while it lives.
  std::optional<std::string> close_reason(std::size_t connection) const;

  // Faults. Until come_back() the service is a host that has stopped: no connection sends a frame (a
  // scripted one goes on where it stopped afterwards) or answers a command line, a new connection's
  // authorisation included, so none gets its greeting; what clients send meanwhile is kept and handled in
  // order once it is back, and publish() hands out nothing. The connections themselves stay up.
  void go_silent();
  void come_back();
  // Closes every open connection (error code 1); a client that connects again gets the next script.
  void drop_clients();
  // A service that is down: every open connection is closed (error code 1) and, until come_up(), every new
  // one is closed as soon as it is made, before a line is read; those are not counted as connections.
  void go_down();
  void come_up();
  // Hands `frame` to every live connection subscribed to `symbol` that takes its kind, and returns how
  // many those were; it never waits for the sending. `on_sent` runs once, with the wall-clock time, just
  // before the first of them gives the frame to its socket.
  std::size_t publish(const std::string& symbol, const FakeFrame& frame,
                      std::function<void(std::chrono::system_clock::time_point)> on_sent = nullptr);

  void stop();

  struct State;

 private:
  explicit FakeMarketDataService(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace orvane::testkit
