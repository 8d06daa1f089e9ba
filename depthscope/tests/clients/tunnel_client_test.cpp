#include "depthscope/clients/tunnel_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/runtime.hpp"
#include "testkit/captured_log.hpp"
#include "testkit/eventually.hpp"
#include "testkit/test_ca.hpp"
#include "testkit/trusted_test_ca.hpp"
#include "testkit/tunnel/fake_tunnel_server.hpp"

namespace orvane::depthscope {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;
using testkit::FakeTunnelScript;
using testkit::FakeTunnelServer;

constexpr auto kWait = 10s;

// A local program on the tunnel's listener; every read ends by itself after a generous limit.
class LocalClient {
 public:
  explicit LocalClient(const tcp::endpoint& to) : socket_(io_) {
    boost::system::error_code ec;
    socket_.connect(to, ec);
    connected_ = !ec;
  }
  bool connected() const { return connected_; }
  std::uint16_t port() const { return socket_.local_endpoint().port(); }
  void send(const std::string& bytes) { asio::write(socket_, asio::buffer(bytes)); }
  void half_close() { socket_.shutdown(tcp::socket::shutdown_send); }

  // Exactly n bytes, or what came before the end or the limit.
  std::string read(std::size_t n) { return read_until(n); }
  // Everything up to the end of the stream; nullopt when the end did not come within the limit.
  std::optional<std::string> read_to_end() {
    std::string all = read_until(std::string::npos);
    if (!ended_) return std::nullopt;
    return all;
  }

 private:
  std::string read_until(std::size_t n) {
    std::string got;
    std::array<char, 4096> buf;
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (got.size() < n && !ended_) {
      bool done = false;
      const std::size_t want = std::min(buf.size(), n - got.size());
      socket_.async_read_some(asio::buffer(buf.data(), want), [&](boost::system::error_code ec, std::size_t k) {
        got.append(buf.data(), k);
        if (ec && ec != asio::error::operation_aborted) ended_ = true;
        done = true;
      });
      io_.restart();
      io_.run_until(deadline);
      if (!done) {
        socket_.cancel();
        io_.restart();
        io_.run();
        break;
      }
    }
    return got;
  }

  asio::io_context io_;
  tcp::socket socket_;
  bool connected_ = false;
  bool ended_ = false;
};

// A tunnel on the fake tunnel server, its log lines, and its stop signal.
class Tunnel : public testkit::TrustedTestCa {
 protected:
  void TearDown() override {
    if (stop_tx_) stop_tx_->send(true);
    // Every accept loop's last line still goes to this test's capture.
    EXPECT_TRUE(testkit::eventually([&] { return count("Tunnel accept loop shutting down") == started_; })) << log();
  }

  FakeTunnelServer& serve(std::vector<FakeTunnelScript> scripts) {
    auto s = FakeTunnelServer::start(rt_, *ca_, std::move(scripts));
    EXPECT_TRUE(s) << s.error();
    server_.emplace(std::move(*s));
    return *server_;
  }

  tcp::endpoint start(const std::string& url, TunnelLimits limits = {}) {
    auto [tx, rx] = runtime::watch_channel(false);
    stop_tx_.emplace(std::move(tx));
    ++started_;
    auto started = rt_.spawn(start_tunnel(url, "KEY", "ibkr", std::move(rx), limits)).blocking_join();
    EXPECT_TRUE(started && *started) << (started && !*started ? started->error() : "join failed");
    return started && *started ? **started : tcp::endpoint();
  }

  // One local connection: send, half-close, and what comes back up to the end.
  std::optional<std::string> round_trip(const tcp::endpoint& at, const std::string& payload) {
    LocalClient c(at);
    if (!c.connected()) return std::nullopt;
    c.send(payload);
    c.half_close();
    return c.read_to_end();
  }

  std::string log() { return log_.text(); }
  bool logged(const std::string& line) { return log_.shows(line); }
  std::size_t count(const std::string& line) {
    const std::string all = log();
    std::size_t n = 0;
    for (auto at = all.find(line); at != std::string::npos; at = all.find(line, at + 1)) ++n;
    return n;
  }

  testkit::CapturedLog log_{"depthscope::tunnel_client"};
  runtime::Runtime rt_;
  std::optional<FakeTunnelServer> server_;
  std::optional<runtime::WatchSender<bool>> stop_tx_;
  std::size_t started_ = 0;
};

TEST_F(Tunnel, LocalClientsShareOneAuthorisedConnectionAndHalfCloseBothWays) {
  auto& server = serve({FakeTunnelScript{}});
  const auto at = start(server.url());
  EXPECT_EQ(at.address().to_string(), "127.0.0.1");
  EXPECT_EQ(server.connection_count(), 0u);  // nothing is contacted before the first local client

  LocalClient first(at);
  LocalClient second(at);
  ASSERT_TRUE(first.connected() && second.connected());
  first.send("one");
  second.send("two!");
  // Each client's end reaches the server as the end of its stream, and the answer written after that
  // still comes back, followed by the end.
  first.half_close();
  second.half_close();
  EXPECT_EQ(first.read_to_end(), "echo:one") << log();
  EXPECT_EQ(second.read_to_end(), "echo:two!") << log();

  EXPECT_EQ(server.connection_count(), 1u);
  EXPECT_EQ(server.auth_lines(0), std::vector<std::string>{R"({"action":"auth","api_key":"KEY"})"});
  EXPECT_EQ(server.service_lines(), (std::vector<std::string>{R"({"service":"ibkr"})", R"({"service":"ibkr"})"}));
  EXPECT_TRUE(logged("(tcp->quic: Ok(3), quic->tcp: Ok(8))")) << log();
  EXPECT_TRUE(logged("(tcp->quic: Ok(4), quic->tcp: Ok(9))")) << log();
}

TEST_F(Tunnel, BytesRightAfterTheServiceReplyReachTheLocalClient) {
  auto& server = serve({FakeTunnelScript{.after_reply = "HELLO"}});
  LocalClient c(start(server.url()));
  ASSERT_TRUE(c.connected());
  // Before the client sends anything: the greeting travels in the same packet as the reply line.
  EXPECT_EQ(c.read(5), "HELLO") << log();
  c.send("x");
  c.half_close();
  EXPECT_EQ(c.read_to_end(), "echo:x");
}

TEST_F(Tunnel, LostConnectionIsReplacedForTheNextLocalClient) {
  auto& server = serve({FakeTunnelScript{}});
  const auto at = start(server.url());
  ASSERT_EQ(round_trip(at, "a"), "echo:a") << log();
  server.drop(0);

  // The loss is seen only by a local client that comes after it; one that raced the close fails.
  ASSERT_TRUE(testkit::eventually([&] { return round_trip(at, "b") == "echo:b"; }, kWait)) << log();
  EXPECT_TRUE(logged("Tunnel QUIC connection lost, reconnecting...")) << log();
  EXPECT_EQ(server.connection_count(), 2u);
  EXPECT_EQ(server.auth_lines(1).size(), 1u);
}

TEST_F(Tunnel, StopClosesTheConnectionWithCodeZeroAndRefusesLocalClients) {
  enum class Stop { SendTrue, DropSender };
  for (Stop how : {Stop::SendTrue, Stop::DropSender}) {
    SCOPED_TRACE(how == Stop::SendTrue ? "true sent" : "sender dropped");
    auto& server = serve({FakeTunnelScript{}});
    const auto at = start(server.url());
    ASSERT_EQ(round_trip(at, "a"), "echo:a") << log();

    stop_tx_->send(false);  // not a stop
    ASSERT_EQ(round_trip(at, "b"), "echo:b") << log();
    EXPECT_FALSE(server.close_reason(0));
    // A local client carried through the tunnel that neither sends nor closes.
    LocalClient idle(at);
    ASSERT_TRUE(testkit::eventually([&] { return server.service_lines().size() == 3; })) << log();
    // Past its handshake on our side too, so the stop meets it copying, not still reading the reply line.
    ASSERT_TRUE(logged("Tunnel established: 127.0.0.1:" + std::to_string(idle.port()))) << log();

    if (how == Stop::SendTrue) {
      stop_tx_->send(true);
    } else {
      stop_tx_.reset();
    }
    EXPECT_TRUE(testkit::eventually([&] { return server.close_reason(0).has_value(); })) << log();
    EXPECT_EQ(server.close_reason(0), "connection closed by peer (application error 0: shutdown)");
    EXPECT_TRUE(testkit::eventually([&] { return !LocalClient(at).connected(); })) << log();
    // Its stream failed with the connection: it is not left open waiting for bytes that cannot come.
    EXPECT_EQ(idle.read_to_end(), "");
    EXPECT_TRUE(logged("quic->tcp: Err(")) << log();
    EXPECT_EQ(server.connection_count(), 1u);
    stop_tx_.reset();
  }
}

TEST_F(Tunnel, SessionQueuedBehindAnAttemptOpensNoConnectionAfterTheStop) {
  auto& server = serve({FakeTunnelScript{.answer_auth = false}});
  const auto at = start(server.url(), TunnelLimits{.auth = 1500ms});
  LocalClient holding(at);
  ASSERT_TRUE(testkit::eventually([&] { return server.auth_lines(0).size() == 1; })) << log();
  LocalClient queued(at);
  ASSERT_TRUE(logged("Tunnel accepted TCP from 127.0.0.1:" + std::to_string(queued.port()))) << log();
  stop_tx_->send(true);

  EXPECT_EQ(holding.read_to_end(), "");
  EXPECT_EQ(queued.read_to_end(), "");
  EXPECT_TRUE(logged("ended: Tunnel stopped")) << log();
  EXPECT_EQ(server.connection_count(), 1u);
}

TEST_F(Tunnel, RefusedOrSilentHandshakeClosesTheLocalConnection) {
  const std::string long_reply = R"("connected")" + std::string(4097 - 11, 'x');
  struct Case {
    const char* name;
    FakeTunnelScript script;
    std::string error;  // what the session's WARN line ends with
  };
  const std::vector<Case> cases = {
      {"auth reply without the quoted ok", {.auth_reply = "ok"}, "Tunnel auth failed: ok"},
      {"auth refused outright",
       {.auth_reply = R"({"ok":false,"error":"bad key"})"},
       R"(Tunnel auth failed: {"ok":false,"error":"bad key"})"},
      {"service refused",
       {.service_reply = R"({"status":"no such service"})"},
       R"(Tunnel handshake failed: {"status":"no such service"})"},
      {"service refused in so many words",
       {.service_reply = R"({"connected":false,"error":"gateway down"})"},
       R"(Tunnel handshake failed: {"connected":false,"error":"gateway down"})"},
      {"service reply too long", {.service_reply = long_reply}, "Response too large"},
      {"silent on auth", {.answer_auth = false}, "Tunnel auth timed out after 0.3s"},
      {"silent on the service", {.answer_service = false}, "Tunnel handshake timed out after 0.3s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto& server = serve({c.script});
    LocalClient local(start(server.url(), TunnelLimits{.connect = 2s, .auth = 300ms, .handshake = 300ms}));
    ASSERT_TRUE(local.connected());
    EXPECT_EQ(local.read_to_end(), "") << log();
    EXPECT_TRUE(logged("ended: " + c.error + "\n")) << log();
    stop_tx_->send(true);
  }
}

TEST_F(Tunnel, StartsWithoutAServerAndFailsOnlyTheLocalConnection) {
  struct Case {
    std::string url;
    std::string error;
  };
  // A UDP port nobody listens on: the handshake never completes.
  const std::vector<Case> cases = {
      {"quic://localhost", "ended: QUIC URL must include port: localhost"},
      {"quic://127.0.0.1:9", "ended: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    LocalClient local(start(c.url, TunnelLimits{.connect = 300ms}));
    ASSERT_TRUE(local.connected());
    EXPECT_EQ(local.read_to_end(), "");
    EXPECT_TRUE(logged("Tunnel session from 127.0.0.1:")) << log();
    EXPECT_TRUE(logged(c.error)) << log();
    stop_tx_->send(true);
  }
}

}  // namespace
}  // namespace orvane::depthscope
