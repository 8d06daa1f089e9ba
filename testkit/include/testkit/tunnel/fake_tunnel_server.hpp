#pragma once
// A tunnel server for tests, on QUIC: TLS with the test CA's certificate, ALPN "quillmark-tunnel" only.
// On each connection the first client-opened stream is the authorisation: its first line is recorded
// and answered with the script's reply, and the stream is then left open. Every later stream carries one
// service request line, answered with the script's reply line followed at once by `after_reply`; then
// the stream is either relayed byte for byte to a TCP address (the "ibkr" gateway), or, without one,
// read to its end and answered with "echo:" and everything received, and finished.
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/result.hpp"
#include "runtime/runtime.hpp"
#include "testkit/test_ca.hpp"

namespace orvane::testkit {

struct FakeTunnelScript {
  std::string auth_reply = R"({"status":"ok"})";
  bool answer_auth = true;  // false: the line is read and never answered
  std::string service_reply = R"({"status":"connected"})";
  bool answer_service = true;
  std::string after_reply;  // written in the same write as the reply line
};

class FakeTunnelServer {
 public:
  // Connection i follows scripts[i], the last script serving every later connection.
  static runtime::Result<FakeTunnelServer, std::string> start(
      runtime::Runtime& rt, const TestCa& ca, std::vector<FakeTunnelScript> scripts,
      std::optional<boost::asio::ip::tcp::endpoint> relay_to = std::nullopt);
  FakeTunnelServer(FakeTunnelServer&&) noexcept;
  FakeTunnelServer& operator=(FakeTunnelServer&&) noexcept;
  ~FakeTunnelServer();

  std::string url() const;  // quic://127.0.0.1:PORT

  std::size_t connection_count() const;
  std::vector<std::string> auth_lines(std::size_t connection) const;  // without their line feeds
  // Service request lines of every connection, in arrival order, without their line feeds.
  std::vector<std::string> service_lines() const;
  // Bytes each echoed stream received before its end, in the order the ends came.
  std::vector<std::string> echoed() const;
  // How connection i ended as the server saw it; none while it lives.
  std::optional<std::string> close_reason(std::size_t connection) const;
  // Closes connection i from the server's side (application error 1).
  void drop(std::size_t connection);

  void stop();

  struct State;

 private:
  explicit FakeTunnelServer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace orvane::testkit
