/*
 * Runs the QUIC market data client against a scripted fake service and checks the records it
 * delivers, the lines it sends, its log text and how it ends. The fixture registers a ring buffer
 * under the client's logger name, starts the service and spawns the client with a stop signal.
 * Scripted frames come out on the handle's channels and depth commands go in through it. The
 * client runs beside the test on the runtime's executor, so results are polled rather than read
 * once. The service has to be up before the client is spawned, because its port is part of the
 * URL.
 */
#include "depthscope/clients/quic_client.hpp"
#include "depthscope/book_reset.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/runtime.hpp"
#include "testkit/eventually.hpp"
#include "testkit/quic/fake_market_data_service.hpp"
#include "testkit/scoped_env.hpp"
#include "testkit/test_ca.hpp"

namespace orvane::depthscope {
namespace {

using namespace std::chrono_literals;
using testkit::FakeConnectionScript;
using testkit::FakeFrame;
using testkit::FakeMarketDataService;
using Via = FakeFrame::Via;

// Polls the channel until one record arrives and leaves later ones queued. An empty and a closed
// channel look the same here: both run to the limit and give nullopt.
template <class T>
std::optional<T> take(Receiver<T>& rx, std::chrono::milliseconds limit = 10s) {
  std::optional<T> out;
  (void)testkit::eventually(
      [&] {
        auto r = rx.try_recv();
        if (r) out = std::move(*r);
        return out.has_value();
      },
      limit);
  return out;
}

// The depth records of a connection, after the book reset it starts with.
std::optional<DepthUpdate> take_depth(Receiver<DepthUpdate>& rx) {
  // Skips however many resets come in a row, so a test that must see the reset itself calls take
  // instead. Each take has its own 10 s limit, and an empty result ends the loop.
  auto d = take(rx);
  while (d && is_book_reset(*d)) d = take(rx);
  return d;
}

// Waits for the channel to close, which the tests take as the end of the client task. Records
// still queued are read and thrown away on the way, so call it only once they no longer matter.
template <class T>
bool ended(Receiver<T>& rx) {
  return testkit::eventually([&] {
    auto r = rx.try_recv();
    return !r && r.error() == runtime::RecvError::Closed;
  });
}

// A client against the fake service, its log lines, and its stop signal.
class QuicClient : public testing::Test {
 protected:
  void SetUp() override {
    auto ca = testkit::trusted_test_ca(env_);
    ASSERT_TRUE(ca) << ca.error();
    ca_.emplace(std::move(*ca));
    // spdlog throws when a name is registered twice, so a logger left under this name has to go
    // first.
    spdlog::drop("depthscope::quic_client");
    sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(100'000);
    // Level, then text: this is why expected lines start with "info", "warning" or "debug". Each
    // formatted line also keeps its line feed, which a test can use to match the end of a line.
    sink_->set_pattern("%l %v");
    auto logger = std::make_shared<spdlog::logger>("depthscope::quic_client", sink_);
    // A new spdlog logger starts at info, which would hide the set_depth and decode lines that
    // tests look for.
    logger->set_level(spdlog::level::debug);
    spdlog::register_logger(logger);
  }
  void TearDown() override {
    // The stop goes out before the wait below, as a client that is still running or reconnecting
    // would not close its channel.
    stop();
    // The task's last lines still go to this test's sink.
    if (handle_) {
      EXPECT_TRUE(ended(handle_->depth_rx));
    }
    spdlog::drop("depthscope::quic_client");
  }

  // A second call destroys the previous service before the new one takes its place, so tests that
  // loop end their client first.
  FakeMarketDataService& serve(std::vector<FakeConnectionScript> scripts, const std::string& address = "127.0.0.1",
                               const testkit::IssuedCert* cert = nullptr) {
    auto s = FakeMarketDataService::start(rt_, *ca_, std::move(scripts), address, cert);
    EXPECT_TRUE(s) << s.error();
    service_.emplace(std::move(*s));
    return *service_;
  }

  // Replaces the stop sender and the handle of any earlier client; the returned reference is to
  // the handle kept in the fixture, which TearDown also waits on.
  MarketDataHandle& spawn(const std::string& url, std::optional<std::string> key = "KEY", bool luld = false,
                          bool level1 = false) {
    auto [tx, rx] = runtime::watch_channel(false);
    stop_tx_.emplace(std::move(tx));
    handle_.emplace(spawn_quic_client(rt_.executor(), url, "AAPL", std::move(key), luld, level1, std::move(rx)));
    return *handle_;
  }

  // Does nothing when no client was spawned, and may be called again, as TearDown does after a
  // test's own stop.
  void stop() {
    if (stop_tx_) stop_tx_->send(true);
  }

  std::string log() {
    std::string all;
    for (const auto& line : sink_->last_formatted()) all += line;
    return all;
  }
  // Finds the text anywhere in the log so far. The sink lasts for the whole test, so in a loop a
  // line from an earlier round matches too.
  bool logged(const std::string& line) {
    return testkit::eventually([&] { return log().find(line) != std::string::npos; });
  }

  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  testkit::ScopedEnv env_;
  std::optional<testkit::TestCa> ca_;
  // Declared before the service, the stop sender and the handle, so it is destroyed after them.
  runtime::Runtime rt_;
  std::optional<FakeMarketDataService> service_;
  std::optional<runtime::WatchSender<bool>> stop_tx_;
  std::optional<MarketDataHandle> handle_;
};

TEST_F(QuicClient, SubscribesAndDeliversDatagramAndStreamFramesThenStopsOnTheSignal) {
  auto& service = serve({FakeConnectionScript{.frames = {FakeFrame::depth(0, "bid", 10.5, 200, Via::Datagram),
                                                         FakeFrame::depth(1, "ask", 10.75, 300, Via::Stream),
                                                         FakeFrame::trade("09:30:00", 10.6, 50, Via::Stream)}}});
  auto& h = spawn(service.url(), "KEY", /*luld=*/true);

  std::vector<DepthUpdate> depth;
  for (int i = 0; i < 2; ++i) {
    auto d = take_depth(h.depth_rx);
    ASSERT_TRUE(d) << log();
    depth.push_back(*d);
  }
  // The two framings travel apart: their order is not fixed.
  std::sort(depth.begin(), depth.end(), [](const auto& a, const auto& b) { return a.position < b.position; });
  EXPECT_EQ(depth[0], (DepthUpdate{0, BookSide::Bid, DepthOperation::Insert, 10.5, 200, ""}));
  EXPECT_EQ(depth[1], (DepthUpdate{1, BookSide::Ask, DepthOperation::Insert, 10.75, 300, ""}));
  auto trade = take(h.trade_rx);
  ASSERT_TRUE(trade);
  EXPECT_EQ(trade->time, "09:30:00");
  EXPECT_TRUE(h.connected->load());

  // Sent only after records have arrived, when the subscription is already out; that fixes
  // set_depth as the last of the four lines.
  DepthCommand command{25};
  ASSERT_TRUE(h.command_tx.try_send(command));
  const std::string expected_lines =
      "{\"action\":\"auth\",\"api_key\":\"KEY\"}\n"
      "{\"action\":\"subscribe\",\"symbol\":\"AAPL\"}\n"
      "{\"action\":\"subscribe_luld\",\"symbol\":\"AAPL\"}\n"
      "{\"action\":\"set_depth\",\"symbol\":\"AAPL\",\"depth\":25}\n";
  // Compares everything received on connection 0, so an extra, missing or reordered line fails.
  EXPECT_TRUE(testkit::eventually([&] { return service.received(0) == expected_lines; })) << service.received(0);
  EXPECT_TRUE(logged("debug L2 QUIC: sent set_depth 25 for AAPL"));
  EXPECT_TRUE(logged(fmt::format("info L2 QUIC: connected to 127.0.0.1:{}", service.port())));
  EXPECT_TRUE(logged("info L2 QUIC: authenticated and subscribed to AAPL (with LULD)"));

  stop();
  EXPECT_TRUE(ended(h.depth_rx));
  EXPECT_TRUE(logged("info L2 QUIC: shutdown signal for AAPL"));
  EXPECT_TRUE(logged("info L2 QUIC: clean disconnect for AAPL"));
  EXPECT_TRUE(testkit::eventually([&] { return service.close_reason(0).has_value(); }));
  EXPECT_EQ(service.close_reason(0), "connection closed by peer (application error 0: shutdown)");
  EXPECT_FALSE(h.connected->load());
  // An absent line cannot be waited for, so this comes after the channel has closed and the
  // disconnect has been logged.
  EXPECT_EQ(log().find("reconnecting"), std::string::npos);
}

TEST_F(QuicClient, LevelOneWithoutKeySendsAnEmptyKeyAndNoBandsLine) {
  auto& service = serve({FakeConnectionScript{}});
  auto& h = spawn(service.url(), std::nullopt, /*luld=*/false, /*level1=*/true);
  // The line feed in the pattern rules out the "(with LULD)" ending.
  EXPECT_TRUE(logged("info L1 QUIC: authenticated and subscribed to AAPL\n")) << log();
  const std::string expected =
      "{\"action\":\"auth\",\"api_key\":\"\"}\n{\"action\":\"subscribe_l1\",\"symbol\":\"AAPL\"}\n";
  EXPECT_TRUE(testkit::eventually([&] { return service.received(0) == expected; })) << service.received(0);
  EXPECT_TRUE(h.connected->load());
}

TEST_F(QuicClient, AHostNameIsResolvedAndIsTheNameTheCertificateMustHold) {
  // Wherever the resolver puts localhost first, the service listens there, with a certificate for the name.
  boost::asio::ip::udp::resolver resolver(rt_.executor());
  const auto first = resolver.resolve("localhost", "0").begin()->endpoint().address();
  // The certificate lists the name and no IP address, so the handshake passes only if the client
  // checks it against "localhost", not the address it resolved.
  auto cert = ca_->issue({"localhost"}, {}, "by-name");
  ASSERT_TRUE(cert) << cert.error();
  auto& service = serve({FakeConnectionScript{}}, first.to_string(), &*cert);
  auto& h = spawn(fmt::format("quic://localhost:{}", service.port()));
  EXPECT_TRUE(testkit::eventually([&] { return h.connected->load(); })) << log();
}

TEST_F(QuicClient, AStopRaisedBeforeTheFirstAttemptEndsTheTaskWithoutConnecting) {
  auto& service = serve({FakeConnectionScript{}});
  auto [tx, rx] = runtime::watch_channel(false);
  // The value is already true when the client gets its receiver, so the client has to look at the
  // current value and not just wait for a change.
  tx.send(true);
  // Spawned directly, since the fixture's spawn makes its own channel that starts at false. The
  // fixture's handle stays empty, so TearDown has nothing to wait for.
  auto h = spawn_quic_client(rt_.executor(), service.url(), "AAPL", "KEY", false, false, std::move(rx));
  EXPECT_TRUE(ended(h.depth_rx));
  EXPECT_TRUE(logged("info L2 QUIC task: shutdown before connect for AAPL"));
  EXPECT_EQ(service.connection_count(), 0u);
}

TEST_F(QuicClient, RefusedAuthFailsTheSessionAndLeavesConnectedFalse) {
  // The reply contains the quoted word "ok" but with the value false, so finding the word is not
  // enough to accept it.
  auto& service = serve({FakeConnectionScript{.auth_reply = R"({"ok":false,"error":"bad key"})"}});
  auto& h = spawn(service.url());
  EXPECT_TRUE(logged(R"(warning L2 QUIC connection error for AAPL: QUIC auth failed: {"ok":false,"error":"bad key"})"))
      << log();
  EXPECT_TRUE(logged("info L2 QUIC disconnected for AAPL, reconnecting in 3s..."));
  EXPECT_FALSE(h.connected->load());
  // Nothing after the auth line: no subscription was sent.
  EXPECT_EQ(service.lines(0), std::vector<std::string>{"{\"action\":\"auth\",\"api_key\":\"KEY\"}"});
}

TEST_F(QuicClient, AReplyLineOf4096BytesIsReadWholeAndOneMoreIsTooLarge) {
  for (std::size_t length : {std::size_t{4096}, std::size_t{4097}}) {
    SCOPED_TRACE(length);
    const std::string ok = R"({"status":"ok","pad":")";
    // The opening text is 22 bytes and the closing quote and brace are 2, so 4096 takes 4072
    // letters of padding and 4097 takes 4073.
    const std::string reply = ok + std::string(length - ok.size() - 2, 'p') + "\"}";
    ASSERT_EQ(reply.size(), length);
    auto& service = serve({FakeConnectionScript{.auth_reply = reply}});
    auto& h = spawn(service.url());
    if (length == 4096) {
      EXPECT_TRUE(testkit::eventually([&] { return h.connected->load(); })) << log();
    } else {
      EXPECT_TRUE(logged("warning L2 QUIC connection error for AAPL: Response too large")) << log();
      EXPECT_FALSE(h.connected->load());
    }
    stop();
    // The next round replaces the service and the handle, so this client has to be finished first.
    EXPECT_TRUE(ended(h.depth_rx));
  }
}

TEST_F(QuicClient, StreamFramesUpToTheLimitAreReadALongerOneIsDroppedAndTheSessionGoesOn) {
  auto& service =
      serve({FakeConnectionScript{.frames = {FakeFrame::padded_depth(1'000'000), FakeFrame::padded_depth(1'000'001),
                                             FakeFrame::depth(7, "ask", 2.0, 5, Via::Stream)}}});
  auto& h = spawn(service.url());
  // Read with take, not take_depth, to show that the reset comes before any record and that the
  // next item is already a record.
  auto reset = take(h.depth_rx);
  ASSERT_TRUE(reset) << log();
  EXPECT_TRUE(is_book_reset(*reset));
  auto first = take(h.depth_rx);
  ASSERT_TRUE(first) << log();
  EXPECT_EQ(first->position, 0);
  auto next = take_depth(h.depth_rx);
  ASSERT_TRUE(next) << log();
  // Position 7 straight after position 0 shows that the frame of 1,000,001 bytes left no record
  // behind.
  EXPECT_EQ(next->position, 7);
  EXPECT_TRUE(logged("warning QUIC reliable stream payload too large: 1000001 bytes"));
  EXPECT_TRUE(h.connected->load());
}

TEST_F(QuicClient, GapsAreReportedAndUndecodableDatagramsSkipped) {
  FakeFrame five = FakeFrame::depth(0, "bid", 1.0, 1);
  five.seq = 5;
  FakeFrame nine = FakeFrame::depth(1, "bid", 1.0, 1);
  nine.seq = 9;
  FakeFrame garbage;
  // 0xC1 is the one lead byte that MessagePack never uses, so decoding fails at the first byte.
  garbage.raw = "\xc1 not messagepack";
  FakeFrame seven = FakeFrame::depth(2, "bid", 1.0, 1);
  seven.seq = 7;
  FakeFrame eight = FakeFrame::depth(3, "bid", 1.0, 1);  // counts on from 7
  auto& service = serve({FakeConnectionScript{.frames = {five, nine, garbage, seven, eight}}});
  auto& h = spawn(service.url());
  for (int position = 0; position < 4; ++position) {
    auto d = take_depth(h.depth_rx);
    ASSERT_TRUE(d) << log();
    // The records arrive in sending order, the one with the lower seq included: a step back from 9
    // to 7 drops nothing.
    EXPECT_EQ(d->position, position);
  }
  // One snapshot is enough, because the gap and the garbage both come before the last record
  // taken.
  const std::string lines = log();
  // From 5 to 9 the missing numbers are 6, 7 and 8, so 9 - 5 - 1 = 3. Starting at 5 is not itself
  // a gap.
  EXPECT_NE(lines.find("warning L2 QUIC seq gap: 3 messages missed (last=5, got=9)"), std::string::npos) << lines;
  // First and last match at the same place means exactly one gap line.
  EXPECT_NE(lines.find("debug Failed to decode QUIC datagram: "), std::string::npos) << lines;
  // 7 after 9 and 8 after 7 are taken silently.
  EXPECT_EQ(lines.find("seq gap"), lines.rfind("seq gap"));
  (void)service;
}

TEST_F(QuicClient, StopDuringTheHandshakeEndsAtOnceWithoutAWarning) {
  // A socket that takes the client's packets and never answers holds the handshake open.
  boost::asio::ip::udp::socket silent(rt_.executor(),
                                      boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  auto& h = spawn(fmt::format("quic://127.0.0.1:{}", silent.local_endpoint().port()));
  // Waiting for a packet proves that the handshake has begun; an earlier stop could end the task
  // before it connects, which is a different path.
  ASSERT_TRUE(testkit::eventually([&] { return silent.available() > 0; }));
  stop();
  EXPECT_TRUE(ended(h.depth_rx));
  EXPECT_TRUE(logged("info L2 QUIC: clean disconnect for AAPL"));
  EXPECT_EQ(log().find("warning"), std::string::npos) << log();
  EXPECT_EQ(log().find("reconnecting"), std::string::npos) << log();
}

TEST_F(QuicClient, LostConnectionReconnectsAfterThreeSecondsWithANewAuthAndSubscribe) {
  auto& service = serve({FakeConnectionScript{.frames = {FakeFrame::depth(0, "bid", 1.0, 1, Via::Stream)},
                                              .after = FakeConnectionScript::After::Drop},
                         FakeConnectionScript{.frames = {FakeFrame::depth(1, "bid", 1.0, 1, Via::Stream)}}});
  auto& h = spawn(service.url());
  auto reset = take(h.depth_rx);
  ASSERT_TRUE(reset) << log();
  EXPECT_TRUE(is_book_reset(*reset));
  auto first = take(h.depth_rx);
  ASSERT_TRUE(first) << log();
  EXPECT_EQ(first->position, 0);
  // The loss is logged twice: as an error by the datagram reader, then as the warning that ends
  // the session.
  EXPECT_TRUE(logged("error QUIC datagram read error: connection closed by peer (application error 1: dropped)"))
      << log();
  EXPECT_TRUE(
      logged("warning L2 QUIC connection error for AAPL: QUIC datagram read error: connection closed by peer "
             "(application error 1: dropped)"));
  EXPECT_TRUE(logged("info L2 QUIC disconnected for AAPL, reconnecting in 3s..."));
  // The new connection starts the ladder over before its own snapshot.
  reset = take(h.depth_rx);
  // The 3 s pause before reconnecting fits within take's 10 s limit.
  ASSERT_TRUE(reset) << log();
  EXPECT_TRUE(is_book_reset(*reset));
  auto second = take(h.depth_rx);
  ASSERT_TRUE(second) << "sent " << service.frames_sent(1) << " done " << service.sending_done(1) << "\n" << log();
  EXPECT_EQ(second->position, 1);
  ASSERT_EQ(service.connection_count(), 2u);
  // Measured from the first accept, so it spans the first session as well as the 3 s pause; the
  // bound leaves 100 ms of slack.
  EXPECT_GE(service.accepted_at(1) - service.accepted_at(0), 2900ms);
  EXPECT_EQ(service.lines(1), service.lines(0));
  // Auth and subscribe only: no depth was asked for, so none is repeated.
  EXPECT_EQ(service.lines(1).size(), 2u);
  EXPECT_TRUE(h.connected->load());
}

// The service starts every connection at its own depth: the depth last asked for goes again after each new
// subscribe, unless it is the service's own.
TEST_F(QuicClient, TheDepthLastAskedForIsSentAgainOnEveryNewConnection) {
  const std::string auth = R"({"action":"auth","api_key":"KEY"})";
  const std::string subscribe = R"({"action":"subscribe","symbol":"AAPL"})";
  const auto depth = [](int d) {
    return R"({"action":"set_depth","symbol":"AAPL","depth":)" + std::to_string(d) + "}";
  };
  // 20 differs from the service's own depth and is repeated after the reconnect; 10 equals it and
  // is not.
  for (const int asked : {20, 10}) {
    SCOPED_TRACE(asked);
    auto& service = serve({FakeConnectionScript{}});
    auto& h = spawn(service.url());
    ASSERT_TRUE(h.command_tx.blocking_send(DepthCommand{asked}));
    // Three lines mean the command has arrived, so the drop cannot overtake it. A depth of 10 is
    // sent here too; only the repeat is left out.
    ASSERT_TRUE(testkit::eventually([&] { return service.lines(0).size() == 3; })) << log();
    service.drop_clients();
    // Both conditions are needed: the flag may still be true from the old connection, and the
    // count alone does not show that the new session is subscribed.
    ASSERT_TRUE(testkit::eventually([&] { return service.connection_count() == 2 && h.connected->load(); })) << log();
    // A later change follows whatever the new connection was sent first.
    ASSERT_TRUE(h.command_tx.blocking_send(DepthCommand{15}));
    std::vector<std::string> expected{auth, subscribe};
    if (asked != 10) expected.push_back(depth(asked));
    expected.push_back(depth(15));
    // Connection 1 gets auth, subscribe, 20, 15 in the first round and auth, subscribe, 15 in the
    // second.
    EXPECT_TRUE(testkit::eventually([&] { return service.lines(1) == expected; }))
        << ::testing::PrintToString(service.lines(1));
    stop();
  }
}

TEST_F(QuicClient, AFullDepthChannelHoldsTheServiceBackAndLosesNothing) {
  constexpr int kFrames = 1500;
  FakeConnectionScript script;
  // Streams are used because QUIC may lose datagrams, while a stream's data is resent and held
  // back by the receiver's limits.
  for (int i = 0; i < kFrames; ++i) script.frames.push_back(FakeFrame::depth(i, "bid", 1.0, 1, Via::Stream));
  auto& service = serve({script});
  auto& h = spawn(service.url());

  // Nobody reads: the book reset and 999 records fill the channel, one waits to be sent, and the peer may
  // open only as many further streams as the stream limit allows.
  ASSERT_TRUE(testkit::eventually([&] { return service.frames_sent(0) >= 999 + 100; })) << service.frames_sent(0);
  // At most 1102 frames, well short of 1500, so the sender can only have stopped because the
  // client held it back.
  EXPECT_LE(service.frames_sent(0), 1000u + 1 + 100 + 1);
  EXPECT_FALSE(service.sending_done(0));

  for (int i = 0; i < kFrames; ++i) {
    auto d = take_depth(h.depth_rx);
    ASSERT_TRUE(d) << "frame " << i << ", sent " << service.frames_sent(0) << "\n" << log();
    // Each position must match its index, so a lost, repeated or reordered record fails at once.
    ASSERT_EQ(d->position, i);
  }
  EXPECT_TRUE(service.sending_done(0));
  EXPECT_EQ(log().find("seq gap"), std::string::npos);
}

TEST_F(QuicClient, AServerOfAnotherCaIsRefused) {
  auto other = testkit::TestCa::generate("someone else");
  ASSERT_TRUE(other);
  // Same address and a certificate made for a server, but issued by a CA the client was not given,
  // so only the issuer can cause the refusal.
  auto& service = serve({FakeConnectionScript{}}, "127.0.0.1", &other->server());
  auto& h = spawn(service.url());
  EXPECT_TRUE(logged("warning L2 QUIC connection error for AAPL: certificate verification failed")) << log();
  EXPECT_FALSE(h.connected->load());
  // The service counts no connection, as the handshake did not complete.
  EXPECT_EQ(service.connection_count(), 0u);
}

TEST_F(QuicClient, ReachesAnIpv6Service) {
  // The mirror of the host name case: no names, just the IP address, which the client must check
  // for a literal URL.
  auto cert = ca_->issue({}, {"::1"}, "v6");
  ASSERT_TRUE(cert) << cert.error();
  auto& service =
      serve({FakeConnectionScript{.frames = {FakeFrame::depth_status("depth 10", Via::Datagram)}}}, "::1", &*cert);
  // An IPv6 address contains colons, so the brackets keep it apart from the port.
  EXPECT_EQ(service.url(), fmt::format("quic://[::1]:{}", service.port()));
  auto& h = spawn(service.url());
  // Status text comes out on its own channel, not among the depth records.
  auto status = take(h.depth_status_rx);
  ASSERT_TRUE(status) << log();
  EXPECT_EQ(*status, "depth 10");
  EXPECT_TRUE(logged(fmt::format("info L2 QUIC: connected to [::1]:{}", service.port())));
}

}  // namespace
}  // namespace orvane::depthscope
