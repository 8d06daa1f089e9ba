#include "net/websocket/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "runtime/interval.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/watch.hpp"
#include "test_ca_env.hpp"
#include "testkit/eventually.hpp"
#include "testkit/kit/control_character_urls.hpp"
#include "testkit/kit/ws_server.hpp"

namespace orvane::net::websocket {
namespace {

using namespace std::chrono_literals;
namespace kit = testkit::kit;
using kit::WsFrame;
using runtime::Task;

class ClientTest : public TestCaEnv {
 protected:
  runtime::Runtime rt_;
};

ConnectOptions options(const std::string& url, std::size_t capacity = 64) {
  return ConnectOptions{.url = url, .connect_timeout = 10s, .incoming_capacity = capacity};
}

// Everything the client hands over, up to and including its end (Closed or Error).
Task<std::vector<Incoming>> drain(Client& client) {
  std::vector<Incoming> seen;
  while (auto in = co_await client.incoming().recv()) {
    const bool last = !std::holds_alternative<Message>(*in);
    seen.push_back(std::move(*in));
    if (last) break;
  }
  co_return seen;
}

TEST_F(ClientTest, TextAndBinaryRoundTripThenTheServersClose) {
  kit::WsServer server(
      [](kit::WsPeer& peer) {
        for (int i = 0; i < 2; ++i) {
          auto f = peer.next_frame(10s);
          if (!f) return;
          peer.send_raw(kit::ws_frame_bytes(f->opcode, f->payload));
        }
        peer.send_close(4002, "maintenance");
        peer.next_frame(10s);
      },
      tls());
  const std::string binary("\x00\x82\xff", 3);
  auto seen = rt_.block_on([&]() -> Task<std::vector<Incoming>> {
    auto client = co_await Client::connect(options(server.url("/md?api_key=k")));
    if (!client) co_return std::vector<Incoming>{Error{client.error().message}};
    auto a = co_await client->send_text(R"({"action":"subscribe","symbol":"AAPL"})");
    auto b = co_await client->send_binary(binary);
    EXPECT_TRUE(a && b);
    auto got = co_await drain(*client);
    // Once the end has been handed over the channel ends too.
    EXPECT_FALSE(co_await client->incoming().recv());
    co_return got;
  }());
  const std::vector<Incoming> expected = {Message{FrameKind::Text, R"({"action":"subscribe","symbol":"AAPL"})"},
                                          Message{FrameKind::Binary, binary}, Closed{4002, "maintenance"}};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(server.handshakes().at(0).target, "/md?api_key=k");
}

// Pings are answered underneath, whether or not the task is taking messages out at the time.
TEST_F(ClientTest, ServerPingIsAnsweredWhileTheTaskDoesOtherThings) {
  std::optional<WsFrame> answer;
  kit::WsServer server(
      [&](kit::WsPeer& peer) {
        peer.send_ping("hb-7");
        answer = peer.next_frame(10s);
        peer.send_text("after");
        peer.next_frame(10s);
      },
      tls());
  auto seen = rt_.block_on([&]() -> Task<std::string> {
    auto client = co_await Client::connect(options(server.url("/")));
    if (!client) co_return client.error().message;
    auto in = co_await client->incoming().recv();
    co_return in && std::holds_alternative<Message>(*in) ? std::get<Message>(*in).data : "no message";
  }());
  EXPECT_EQ(seen, "after");
  ASSERT_TRUE(server.wait_for_sessions_ended(1));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->opcode, WsFrame::Pong);
  EXPECT_EQ(answer->payload, "hb-7");
}

// The loop a market-data task runs: a stop signal beside the messages. A select that returns for the
// other branch leaves the websocket alone, and the next message still arrives whole.
TEST_F(ClientTest, SelectBesideAStopSignalLosesNothing) {
  kit::WsServer server(
      [](kit::WsPeer& peer) {
        peer.send_text("a");
        auto go = peer.next_frame(10s);
        if (!go || go->payload != "go") return;
        const std::string frame = kit::ws_frame_bytes(WsFrame::Binary, std::string(5000, 'b'));
        peer.send_raw(frame.substr(0, 100));
        peer.sleep_for(20ms);
        peer.send_raw(frame.substr(100));
        auto close = peer.next_frame(10s);
        if (close) peer.send_close(close->close_code());
      },
      tls());
  // Named, not bound: a structured binding captured by the lambda below is beyond clang 14.
  auto stop = runtime::watch_channel(false);
  auto& stop_tx = stop.first;
  auto& stop_rx = stop.second;
  std::vector<std::string> log;
  rt_.block_on([&]() -> Task<void> {
    auto client = co_await Client::connect(options(server.url("/")));
    if (!client) {
      ADD_FAILURE() << client.error().message;
      co_return;
    }
    for (int pass = 0; pass < 4; ++pass) {
      if (pass == 1) stop_tx.send(false);  // a change that is not a stop
      if (pass == 3) stop_tx.send(true);
      auto ev = co_await runtime::select_biased(runtime::changed(stop_rx), runtime::recv(client->incoming()));
      if (ev.index() == 0) {
        log.push_back(stop_rx.borrow() ? "stop" : "not a stop");
        if (stop_rx.borrow()) client->close();
        else co_await client->send_text("go");
        continue;
      }
      auto& in = std::get<1>(ev);
      if (in && std::holds_alternative<Message>(*in)) log.push_back(std::to_string(std::get<Message>(*in).data.size()));
    }
    auto rest = co_await drain(*client);
    EXPECT_EQ(rest.size(), 1u);
    EXPECT_TRUE(!rest.empty() && std::holds_alternative<Closed>(rest[0]));
  }());
  EXPECT_EQ(log, (std::vector<std::string>{"1", "not a stop", "5000", "stop"}));
}

// A full channel stops the reading instead of dropping messages.
TEST_F(ClientTest, SlowTaskGetsEveryMessageInOrder) {
  constexpr int kMessages = 300;
  kit::WsServer server(
      [](kit::WsPeer& peer) {
        for (int i = 0; i < kMessages; ++i) peer.send_text(std::to_string(i));
        peer.send_close(1000);
        peer.next_frame(10s);
      },
      tls());
  auto seen = rt_.block_on([&]() -> Task<std::vector<Incoming>> {
    auto client = co_await Client::connect(options(server.url("/"), 2));
    if (!client) co_return std::vector<Incoming>{Error{client.error().message}};
    // Let the server write everything before the task starts taking messages out.
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, 100ms);
    co_await pause.async_wait(boost::asio::use_awaitable);
    co_return co_await drain(*client);
  }());
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kMessages + 1));
  for (int i = 0; i < kMessages; ++i) EXPECT_EQ(std::get<Message>(seen[i]).data, std::to_string(i));
  EXPECT_EQ(std::get<Closed>(seen.back()).code, 1000);
}

TEST_F(ClientTest, CloseWithoutACodeAndDroppingTheClient) {
  std::vector<std::optional<WsFrame>> last_frames;
  std::mutex m;
  kit::WsServer server(
      [&](kit::WsPeer& peer) {
        auto f = peer.next_frame(10s);
        if (f && f->opcode == WsFrame::Close) peer.send_close();
        std::lock_guard lk(m);
        last_frames.push_back(f);
      },
      tls());
  rt_.block_on([&]() -> Task<void> {
    auto closing = co_await Client::connect(options(server.url("/")));
    auto dropped = co_await Client::connect(options(server.url("/")));
    if (!closing || !dropped) {
      ADD_FAILURE() << "connect failed";
      co_return;
    }
    closing->close();
    auto end = co_await drain(*closing);
    EXPECT_EQ(end, std::vector<Incoming>{Closed{}});
    auto after = co_await closing->send_text("late");
    EXPECT_FALSE(after);
    { Client gone = std::move(*dropped); }
  }());
  ASSERT_TRUE(server.wait_for_sessions_ended(2));
  std::lock_guard lk(m);
  ASSERT_EQ(last_frames.size(), 2u);
  // One session saw our Close, with no payload at all; the other saw the connection end, at once
  // rather than after its 10-second wait.
  int closes = 0;
  for (const auto& f : last_frames) {
    if (f) {
      EXPECT_EQ(f->opcode, WsFrame::Close);
      EXPECT_EQ(f->payload, "");
      ++closes;
    }
  }
  EXPECT_EQ(closes, 1);
}

// A session that reads what the client sends until it has gone, answering its pings when `answers`, and
// tells the test (once) when it has answered `enough` of them.
kit::WsServer::Session pinged_peer(bool answers, int enough, runtime::Sender<bool> told) {
  return [answers, enough, told = std::move(told)](kit::WsPeer& peer) mutable {
    int pings = 0;
    while (!peer.gone()) {
      auto f = peer.next_frame(100ms);
      if (f && f->opcode == WsFrame::Close) {
        peer.send_close(f->close_code());
        return;
      }
      if (!f || f->opcode != WsFrame::Ping) continue;
      if (answers && !peer.send_pong(f->payload)) return;
      if (++pings == enough) (void)told.try_send(true);
    }
  };
}

ConnectOptions with_liveness(const std::string& url, std::chrono::milliseconds ping, std::chrono::milliseconds limit,
                             std::size_t capacity = 64) {
  ConnectOptions o = options(url, capacity);
  o.ping_interval = ping;
  o.silence_limit = limit;
  return o;
}

// However quiet a peer is, it answers pings while it is there; one that answers nothing has gone, though its
// TCP connection still stands.
TEST_F(ClientTest, PingsKeepAQuietPeerAndAPeerThatAnswersNoneIsGoneAfterTheSilenceLimit) {
  constexpr auto kPing = 100ms;
  // Far above any stall a loaded machine gives a thread, so that only a peer that answers nothing is gone.
  constexpr auto kLimit = 5000ms;
  // Enough pings answered that the connection has outlived the limit twice over.
  constexpr int kEnough = static_cast<int>(2 * kLimit / kPing);
  for (const bool answers : {true, false}) {
    SCOPED_TRACE(answers ? "answers pings" : "answers nothing");
    auto [told_tx, told_rx] = runtime::bounded_channel<bool>(1);
    kit::WsServer server(pinged_peer(answers, answers ? kEnough : 3, std::move(told_tx)), tls());
    auto& rx = told_rx;
    auto seen = rt_.block_on([&]() -> Task<std::string> {
      auto client = co_await Client::connect(with_liveness(server.url("/"), kPing, kLimit));
      if (!client) co_return client.error().message;
      // Far beyond what either case takes.
      runtime::Interval bound(co_await boost::asio::this_coro::executor, 30s);
      (void)bound.poll_tick();
      if (answers) {
        auto ev = co_await runtime::select_biased(runtime::recv(client->incoming()), runtime::recv(rx),
                                                  runtime::tick(bound));
        client->close();
        co_return ev.index() == 0 ? "ended" : ev.index() == 1 ? "still open" : "not pinged";
      }
      // The peer has been pinged; the connection then ends by itself.
      auto pinged = co_await runtime::select_biased(runtime::recv(rx), runtime::tick(bound));
      if (pinged.index() == 1) co_return "not pinged";
      auto ev = co_await runtime::select_biased(runtime::recv(client->incoming()), runtime::tick(bound));
      if (ev.index() == 1) co_return "still open";
      auto& in = std::get<0>(ev);
      co_return in && std::holds_alternative<Error>(*in) ? std::get<Error>(*in).message : "another end";
    }());
    EXPECT_EQ(seen, answers ? "still open" : "nothing from the server for 5000 ms, not even a pong");
    EXPECT_TRUE(server.wait_for_sessions_ended(1));
  }
}

// Messages left unread while the task is busy elsewhere say nothing of the peer: the time counts from when
// the client reads again, and what had come is all handed over before the silence ends the connection.
TEST_F(ClientTest, TimeTheTaskHoldsReadingBackIsNotSilence) {
  // Long enough that a loaded machine's delay before the peer's first message is not silence.
  constexpr auto kLimit = 1000ms;
  kit::WsServer server(
      [](kit::WsPeer& peer) {
        for (const char* text : {"1", "2", "3"}) peer.send_text(text);
        // Answers nothing; a client that never gives up on it is told so after a while.
        for (int i = 0; i < 100 && !peer.gone(); ++i) (void)peer.next_frame(100ms);
        peer.send_close(1000);
      },
      tls());
  auto seen = rt_.block_on([&]() -> Task<std::vector<Incoming>> {
    auto client = co_await Client::connect(with_liveness(server.url("/"), 10s, kLimit, 1));
    if (!client) co_return std::vector<Incoming>{Error{client.error().message}};
    // Busy for several limits while the channel is full and the third message waits in the socket.
    boost::asio::steady_timer busy(co_await boost::asio::this_coro::executor, 4 * kLimit);
    co_await busy.async_wait(boost::asio::use_awaitable);
    co_return co_await drain(*client);
  }());
  const std::vector<Incoming> expected = {Message{FrameKind::Text, "1"}, Message{FrameKind::Text, "2"},
                                          Message{FrameKind::Text, "3"},
                                          Error{"nothing from the server for 1000 ms, not even a pong"}};
  EXPECT_EQ(seen, expected);
}

TEST_F(ClientTest, WrongTrustAnchorIsRefused) {
  auto other_ca = testkit::TestCa::generate("another CA").value();
  env_.set("SSL_CERT_FILE", other_ca.ca_cert_path().string());
  kit::WsServer server([](kit::WsPeer& peer) { peer.next_frame(10s); }, tls());
  auto error = rt_.block_on([&]() -> Task<std::string> {
    auto client = co_await Client::connect(options(server.url("/")));
    co_return client ? std::string("connected") : client.error().message;
  }());
  EXPECT_NE(error.find("certificate verify failed"), std::string::npos) << error;
}

// The task's face refuses what the blocking one does: nothing of such a URL reaches the server.
TEST_F(ClientTest, AUrlHoldingAControlCharacterIsNeverSent) {
  for (const bool secure : {false, true}) {
    kit::WsServer server([](kit::WsPeer& peer) { peer.next_frame(10s); }, secure ? std::optional(tls()) : std::nullopt);
    for (const auto& c : kit::control_character_urls(secure ? "wss" : "ws", server.port())) {
      SCOPED_TRACE(std::string(secure ? "wss, " : "ws, ") + c.name);
      auto error = rt_.block_on([&]() -> Task<std::string> {
        auto client = co_await Client::connect(options(c.url));
        co_return client ? std::string("connected") : client.error().message;
      }());
      EXPECT_EQ(error, "invalid websocket URL: it holds " + c.told);
    }
    EXPECT_EQ(server.connections_accepted(), 0u);
  }
}

}  // namespace
}  // namespace orvane::net::websocket
