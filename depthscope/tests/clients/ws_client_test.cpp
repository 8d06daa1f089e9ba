/*
 * Runs the websocket market data client against scripted services and checks it from three sides:
 * the records on its channels, the frames each service received, and the lines it logged. A test
 * writes one script per expected connection, spawns the client on the fixture's runtime, and then
 * waits with polling helpers, since the client works on other threads. The log serves as evidence
 * too: it is captured through a logger registered by name, and the fixture searches it for the key
 * after each client test. A watch channel stops the client. The last test leaves the client out
 * and drives the service through a plain blocking socket.
 */
#include "depthscope/clients/ws_client.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "depthscope/book_reset.hpp"
#include "net/websocket/blocking_socket.hpp"
#include "printers.hpp"
#include "runtime/runtime.hpp"
#include "runtime/watch.hpp"
#include "testkit/eventually.hpp"
#include "testkit/kit/http_server.hpp"
#include "testkit/market_data/ws_market_data_service.hpp"
#include "testkit/trusted_test_ca.hpp"

namespace orvane::depthscope {
namespace {

using namespace std::chrono_literals;
namespace kit = testkit::kit;
using testkit::eventually;
using testkit::WsAwaitCommand;
using testkit::WsFollowFeed;
using testkit::WsMarketDataService;
using testkit::WsPause;
using testkit::WsSendBinary;
using testkit::WsSendClose;
using testkit::WsSendPing;
using testkit::WsSendText;
using testkit::WsServiceFrame;
using testkit::WsServiceScript;

// The fixture registers its capturing logger under this name, so the log checks see only what is
// written through it.
constexpr const char* kTarget = "depthscope::ws_client";
// Holds what a URL must escape; the fixture checks that no log line ever shows it, raw or escaped.
const std::string kKey = "s3cr&t#key+1";
// The same key with & as %26, # as %23 and + as %2B. It is written by hand and has to change
// together with kKey, or the log check would look for the wrong text.
const std::string kEscapedKey = "s3cr%26t%23key%2B1";
// Compared with the received text as a whole string, so the order of the keys and the absence of
// blanks count.
const std::string kSubscribe = R"({"action":"subscribe","symbol":"AAPL"})";
const std::string kSubscribeLuld = R"({"action":"subscribe_luld","symbol":"AAPL"})";

// Log lines as "level text", kept for the test to read while the client writes.
class LineSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Returns a copy made under the mutex that base_sink also holds while logging, so a test can
  // walk the lines while the client adds more.
  std::vector<std::string> lines() {
    std::lock_guard lk(mutex_);
    return lines_;
  }

 protected:
  // base_sink calls this with mutex_ already held; locking it again here would deadlock.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    // The formatter ends each message with a line break. It is cut off below so that tests can
    // compare whole lines.
    std::string line(buf.data(), buf.size());
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    lines_.push_back(std::move(line));
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

// The websocket URL of a plain HTTP server: one that never answers (Reply::hang) holds an opening halfway.
std::string ws_url_of(const kit::HttpServer& server) {
  return "ws://127.0.0.1:" + std::to_string(server.port()) + "/api/ws/l2";
}

// True once the channel reports that it is closed. A record still waiting is taken out and
// dropped, and the answer is then false, so polling this also empties the channel.
template <class T>
bool ended(Receiver<T>& rx) {
  auto r = rx.try_recv();
  return !r && r.error() == runtime::RecvError::Closed;
}

// Takes `n` records as they come; fewer when they do not come in time.
template <class T>
std::vector<T> take(Receiver<T>& rx, std::size_t n) {
  std::vector<T> out;
  // The result of the wait is ignored and `out` lives outside the polled function: records from
  // earlier rounds are kept, and a timeout shows only as a short vector, which the caller has to
  // check.
  eventually([&] {
    while (out.size() < n) {
      auto r = rx.try_recv();
      if (!r) return false;
      out.push_back(std::move(*r));
    }
    return true;
  });
  return out;
}

// The client ended its one connection itself, with a Close that has no status code, and came back no more.
void expect_closed_by_the_client(const WsMarketDataService& service) {
  // Waiting for the end first makes the frame list complete, so its last entry is really the last
  // frame. A failed ASSERT leaves only this helper, not the test that called it.
  ASSERT_TRUE(eventually([&] { return service.ended(0); }));
  const auto frames = service.received(0);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().opcode, kit::WsFrame::Close);
  // A status code would be the first two bytes of the payload.
  EXPECT_EQ(frames.back().payload, "");
  // Both callers wait for trade_rx to close before they come here. The task is over by then, so
  // this count can no longer grow.
  EXPECT_EQ(service.connection_count(), 1u);
}

// Gives each test its own captured log, runtime, stop channel and short timings. A test that needs
// other timings changes timings_ before it spawns the client.
class WsClientTest : public testkit::TrustedTestCa {
 protected:
  void SetUp() override {
    TrustedTestCa::SetUp();
    fresh_log();
  }
  void TearDown() override {
    // Sees only the lines since the last fresh_log, because that call replaces the sink. A test
    // that starts a fresh log midway has to run this check itself before the next one.
    expect_no_key_logged();
    spdlog::drop(kTarget);
  }

  void fresh_log() {
    // The old logger goes first because spdlog throws when a name is registered twice.
    spdlog::drop(kTarget);
    sink_ = std::make_shared<LineSink>();
    // Level and text only, as in "info L2 WS connected...". Without a time stamp the lines can be
    // compared exactly.
    sink_->set_pattern("%l %v");
    auto logger = std::make_shared<spdlog::logger>(kTarget, sink_);
    // The default level of a logger is info, which would hide the debug lines that several tests
    // count.
    logger->set_level(spdlog::level::trace);
    spdlog::register_logger(logger);
  }
  void expect_no_key_logged() {
    for (const auto& line : sink_->lines()) {
      EXPECT_EQ(line.find(kKey), std::string::npos) << line;
      EXPECT_EQ(line.find(kEscapedKey), std::string::npos) << line;
    }
  }

  MarketDataHandle start(const std::string& url, bool luld = false, bool level1 = false) {
    return spawn_ws_client(rt_.executor(), url, "AAPL", kKey, luld, level1, stop_.second, timings_);
  }

  std::vector<std::string> lines() { return sink_->lines(); }
  // Waits until the exact line has been logged at least `times` times; each round looks at a new
  // copy of the log.
  bool logged(const std::string& line, std::size_t times = 1) {
    return eventually([&] {
      const auto all = lines();
      return static_cast<std::size_t>(std::count(all.begin(), all.end(), line)) >= times;
    });
  }
  // Takes one look without waiting, unlike logged(). A test first waits for something that comes
  // after the lines it counts, or polls this inside eventually.
  std::size_t count_starting(const std::string& prefix) {
    const auto all = lines();
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
  }

  std::shared_ptr<LineSink> sink_;
  runtime::Runtime rt_;
  // Declared after rt_ and so destroyed before it: a dropped sender stops a client just as a sent
  // true does, and this way it happens while the runtime still exists.
  std::pair<runtime::WatchSender<bool>, runtime::WatchReceiver<bool>> stop_ = runtime::watch_channel(false);
  // The short retry delay keeps reconnecting tests quick. The disconnect line still reads
  // "reconnecting in 5s...", and the tests expect that text whatever the delay is.
  WsClientTimings timings_{.retry_delay = 100ms, .connect_timeout = 5s, .send_timeout = 5s};
};

TEST_F(WsClientTest, SubscribesOverVerifiedTlsAndDeliversEachKindAfterTheBookReset) {
  // subscribe_luld is the second of the two commands, so waiting for it means both texts are in
  // before any data goes out, and texts(0) is complete below.
  WsMarketDataService service({{.steps = {WsAwaitCommand{"subscribe_luld"}, WsServiceFrame::depth(0, "bid", 10.5, 200, 1),
                                          WsServiceFrame::trade("09:30:01", 10.5, 100),
                                          WsServiceFrame::depth_status("depth limited to 10"),
                                          WsServiceFrame::luld(11.0, 9.0)}}},
                              tls(), kKey);
  auto handle = start(service.url(), /*luld=*/true);

  // Two records for one row sent: the client puts a book reset of its own in front.
  const auto depth = take(handle.depth_rx, 2);
  ASSERT_EQ(depth.size(), 2u);
  EXPECT_TRUE(is_book_reset(depth[0]));
  // The last argument of the frame, 1, arrives as Update; the row sent without it in a later test
  // arrives as Insert.
  EXPECT_EQ(depth[1], (DepthUpdate{0, BookSide::Bid, DepthOperation::Update, 10.5, 200, "NSDQ"}));
  EXPECT_EQ(take(handle.trade_rx, 1), (std::vector<TradeTick>{{"09:30:01", 10.5, 100, "NSDQ"}}));
  EXPECT_EQ(take(handle.depth_status_rx, 1), (std::vector<std::string>{"depth limited to 10"}));
  EXPECT_EQ(take(handle.luld_rx, 1), (std::vector<LuldBands>{{11.0, 9.0}}));
  EXPECT_TRUE(handle.connected->load());

  EXPECT_EQ(service.api_key(0), kKey);  // escaped in the URL, whole at the service
  EXPECT_EQ(service.texts(0), (std::vector<std::string>{kSubscribe, kSubscribeLuld}));
  EXPECT_TRUE(logged("info L2 WS connected, subscribed to AAPL (with LULD)"));
}

TEST_F(WsClientTest, LevelOneStreamsOnAfterItsCommandSenderIsDropped) {
  // The pause gives the client time to notice the dropped command sender before the trade comes,
  // so the trade shows that the connection outlived it.
  WsMarketDataService service(
      {{.steps = {WsAwaitCommand{"subscribe_l1"}, WsPause{200ms}, WsServiceFrame::trade("09:30:02", 10.0, 5)}}});
  auto handle = start(service.url(), /*luld=*/false, /*level1=*/true);
  { auto gone = std::move(handle.command_tx); }

  EXPECT_EQ(take(handle.trade_rx, 1).size(), 1u);
  EXPECT_TRUE(logged("info L1 WS connected, subscribed to AAPL"));
  EXPECT_TRUE(logged("debug L2 WS: command channel closed for AAPL"));
  // A closed channel is ready at every look. One line shows that the client stopped looking after
  // the first time instead of spinning on it.
  EXPECT_EQ(count_starting("debug L2 WS: command channel closed"), 1u);
  EXPECT_EQ(service.texts(0), (std::vector<std::string>{R"({"action":"subscribe_l1","symbol":"AAPL"})"}));
}

TEST_F(WsClientTest, TextsAndBrokenFramesAreAnsweredOrLoggedAndTheConnectionStays) {
  const std::string status = R"({"type":"Status","message":"subscribed"})";
  // The type is matched by case: "Ping" gets a pong text, while "ping" counts as unknown. The
  // depth row stands last on purpose, as the mark that everything before it has been handled.
  WsMarketDataService service({{.steps = {
                                    WsAwaitCommand{"subscribe"},
                                    WsSendText{R"({"type":"Ping"})"},
                                    WsSendText{R"({"type":"ping"})"},
                                    WsSendText{status},
                                    WsSendText{"[1,2]"},
                                    WsSendText{"42"},
                                    WsSendText{R"({"type":7})"},
                                    WsSendText{"not json {"},
                                    WsSendPing{"hb-7"},
                                    WsSendBinary{"\xc1 not a frame"},
                                    WsServiceFrame::depth(3, "ask", 11.25, 50),
                                }}});
  auto handle = start(service.url());

  // Once the row is here, the frames sent before it have been dealt with, so the log can be read
  // below without waiting.
  const auto depth = take(handle.depth_rx, 2);
  ASSERT_EQ(depth.size(), 2u);
  EXPECT_EQ(depth[1], (DepthUpdate{3, BookSide::Ask, DepthOperation::Insert, 11.25, 50, "NSDQ"}));
  EXPECT_FALSE(handle.depth_status_rx.try_recv());  // a status text is the service's word, not a record

  std::vector<std::string> debug;
  for (const auto& line : lines()) {
    if (line.starts_with("debug ")) debug.push_back(line);
  }
  // Six lines for the nine frames before the row: the answered "Ping", the text that is not JSON
  // and the websocket Ping leave no debug line.
  ASSERT_EQ(debug.size(), 6u) << testing::PrintToString(debug);
  EXPECT_EQ(debug[0], R"(debug L2 WS unknown text message: {"type":"ping"})");
  EXPECT_EQ(debug[1], "debug L2 WS status message: " + status);
  EXPECT_EQ(debug[2], "debug L2 WS unknown text message: [1,2]");
  EXPECT_EQ(debug[3], "debug L2 WS unknown text message: 42");
  EXPECT_EQ(debug[4], R"(debug L2 WS unknown text message: {"type":7})");
  // 0xc1 is a byte that msgpack never uses, so decoding fails. Only the start is compared because
  // the decoder's own error text follows.
  EXPECT_TRUE(debug[5].starts_with("debug Failed to decode msgpack L2 message: ")) << debug[5];

  // The answer travels back on its own, so the row's arrival does not prove that the pong has
  // reached the service.
  ASSERT_TRUE(eventually([&] { return service.texts(0).size() == 2; }));
  EXPECT_EQ(service.texts(0), (std::vector<std::string>{kSubscribe, R"({"action":"pong"})"}));
  // The websocket Ping is answered underneath, in its own time.
  EXPECT_TRUE(eventually([&] {
    const auto frames = service.received(0);
    return std::any_of(frames.begin(), frames.end(),
                       [](const kit::WsFrame& f) { return f.opcode == kit::WsFrame::Pong && f.payload == "hb-7"; });
  }));
  EXPECT_TRUE(handle.connected->load());
}

TEST_F(WsClientTest, SequenceGapsAreReportedPerConnection) {
  // Builds a new frame at each call, so that each one can be given its own sequence number.
  const auto depth = [] { return WsServiceFrame::depth(0, "bid", 10.0, 1); };
  // On the first connection 0 to 4 is not reported, 5 to 9 misses 9 - 5 - 1 = 3, and the step back
  // to 7 and on to 8 is silent. On the second, 100 to 102 misses one, and nothing is reported
  // between 8 and 100.
  WsMarketDataService service({
      {.steps = {WsAwaitCommand{"subscribe"}, depth().with_seq(0), depth().with_seq(4), depth().with_seq(5),
                 depth().with_seq(9), depth().with_seq(7), depth().with_seq(8), WsSendClose{1001}}},
      // After the reconnect the first number is taken as it comes, however far on it is.
      {.steps = {WsAwaitCommand{"subscribe"}, depth().with_seq(100), depth().with_seq(102)}},
  });
  auto handle = start(service.url());

  // Two book resets and eight rows.
  EXPECT_EQ(take(handle.depth_rx, 10).size(), 10u);
  // The log is read once, so this relies on a gap being logged before the row that revealed it is
  // delivered.
  std::vector<std::string> gaps;
  for (const auto& line : lines()) {
    if (line.find("seq gap") != std::string::npos) gaps.push_back(line);
  }
  EXPECT_EQ(gaps, (std::vector<std::string>{"warning L2 seq gap: 3 messages missed (last=5, got=9)",
                                            "warning L2 seq gap: 1 messages missed (last=100, got=102)"}));
}

TEST_F(WsClientTest, ServerCloseReconnectsAfterFiveSecondsAndSubscribesAgain) {
  // Puts the default delay back in place of the fixture's 100 ms, since the real five seconds are
  // measured here.
  timings_.retry_delay = WsClientTimings{}.retry_delay;
  WsMarketDataService service({
      {.steps = {WsAwaitCommand{"subscribe_luld"}, WsServiceFrame::depth(0, "bid", 10.0, 1), WsSendClose{1001}}},
      {.steps = {WsAwaitCommand{"subscribe_luld"}, WsServiceFrame::depth(1, "bid", 9.0, 2)}},
  });
  auto handle = start(service.url(), /*luld=*/true);

  // The book reset and the only row of the first connection. Taking both now leaves the channel
  // empty for the second connection.
  ASSERT_EQ(take(handle.depth_rx, 2).size(), 2u);
  ASSERT_TRUE(logged("info L2 WS disconnected for AAPL, reconnecting in 5s..."));
  EXPECT_FALSE(handle.connected->load());
  // The wait inside take has to outlast the five second retry delay.
  const auto second = take(handle.depth_rx, 2);
  ASSERT_EQ(second.size(), 2u);
  // The new connection starts the book over before its first row.
  EXPECT_TRUE(is_book_reset(second[0]));
  EXPECT_EQ(second[1].position, 1);
  EXPECT_TRUE(handle.connected->load());

  ASSERT_EQ(service.connection_count(), 2u);
  // Measured from accept to accept, so the short life of the first connection is included and the
  // gap can only be longer than the delay.
  EXPECT_GE(service.accepted_at(1) - service.accepted_at(0), 5s);
  EXPECT_EQ(service.texts(1), (std::vector<std::string>{kSubscribe, kSubscribeLuld}));
  EXPECT_EQ(count_starting("info L2 WS connected, subscribed to AAPL (with LULD)"), 2u);
  EXPECT_EQ(count_starting("error "), 0u);  // a Close is an end, not an error
}

TEST_F(WsClientTest, DepthCommandBecomesOneSetDepthText) {
  WsMarketDataService service({{.steps = {WsAwaitCommand{"subscribe"}, WsAwaitCommand{"set_depth"}}}});
  auto handle = start(service.url());
  ASSERT_TRUE(eventually([&] { return handle.connected->load(); }));
  ASSERT_TRUE(handle.command_tx.blocking_send(DepthCommand{20}));

  // The script is done when set_depth has arrived, so the texts can be compared at once.
  ASSERT_TRUE(eventually([&] { return service.script_done(0); }));
  EXPECT_EQ(service.texts(0), (std::vector<std::string>{kSubscribe, R"({"action":"set_depth","depth":20,"symbol":"AAPL"})"}));
  EXPECT_TRUE(logged("debug L2 WS: sent set_depth 20 for AAPL"));
}

// The service starts every connection at its own depth: the depth last asked for goes again after each new
// subscribe, unless it is the service's own.
TEST_F(WsClientTest, TheDepthLastAskedForIsSentAgainOnEveryNewConnection) {
  const auto depth = [](int d) {
    return R"({"action":"set_depth","depth":)" + std::to_string(d) + R"(,"symbol":"AAPL"})";
  };
  // 10 is the depth the service starts with, so it must not be repeated after the reconnect, while
  // 20 must be.
  for (const int asked : {20, 10}) {
    SCOPED_TRACE(asked);
    // The round before ended by sending true on its channel; a client started on that one would
    // stop before connecting.
    stop_ = runtime::watch_channel(false);
    WsMarketDataService service({
        {.steps = {WsAwaitCommand{"subscribe"}, WsAwaitCommand{"set_depth"}, WsSendClose{1001}}},
        {.steps = {WsAwaitCommand{"subscribe"}}},
    });
    auto handle = start(service.url());
    ASSERT_TRUE(handle.command_tx.blocking_send(DepthCommand{asked}));
    // The flag alone could still belong to the first connection, so the count is checked along
    // with it.
    ASSERT_TRUE(eventually([&] { return service.connection_count() == 2 && handle.connected->load(); }));
    // A later change follows whatever the new connection was sent first.
    ASSERT_TRUE(handle.command_tx.blocking_send(DepthCommand{15}));
    // Asking for 20 gives subscribe, 20, 15 on the second connection; asking for 10 gives
    // subscribe, 15.
    std::vector<std::string> expected{kSubscribe};
    if (asked != 10) expected.push_back(depth(asked));
    expected.push_back(depth(15));
    EXPECT_TRUE(eventually([&] { return service.texts(1) == expected; })) << ::testing::PrintToString(service.texts(1));
    // Ends the client before the service goes out of scope, so that it does not go on retrying
    // into the next round.
    stop_.first.send(true);
    EXPECT_TRUE(eventually([&] { return service.ended(1); }));
  }
}

TEST_F(WsClientTest, ShutdownWhileStreamingSendsOneCloseWithoutCodeAndEnds) {
  enum class How { SendTrue, DropSender };
  for (const How how : {How::SendTrue, How::DropSender}) {
    SCOPED_TRACE(how == How::SendTrue ? "true sent" : "sender dropped");
    // One channel per round, because each round uses its sender up, either by sending true or by
    // destroying it.
    auto channel = runtime::watch_channel(false);
    WsMarketDataService service({{.steps = {WsAwaitCommand{"subscribe"}}}});
    auto handle = spawn_ws_client(rt_.executor(), service.url(), "AAPL", kKey, false, false, channel.second, timings_);
    ASSERT_TRUE(eventually([&] { return handle.connected->load(); }));

    if (how == How::SendTrue) {
      channel.first.send(true);
    } else {
      // The sender moves into a local that dies at the end of this block, which closes the channel
      // without a value ever being sent.
      auto gone = std::move(channel.first);
    }
    // The task has ended once every channel it fed is closed: no reconnect can follow.
    ASSERT_TRUE(eventually([&] { return ended(handle.trade_rx); }));
    EXPECT_FALSE(handle.connected->load());
    expect_closed_by_the_client(service);
  }
  // Both rounds write to the same sink, so two lines mean one per round.
  EXPECT_EQ(count_starting("info L2 WS task: shutdown signal for AAPL, closing"), 2u);
}

TEST_F(WsClientTest, StopBeforeOrDuringTheOpeningEndsTheTaskAtOnce) {
  {
    // Sent before the client is spawned, so the stop is already there when it first looks.
    stop_.first.send(true);
    auto handle = start("ws://127.0.0.1:1/api/ws/l2");
    ASSERT_TRUE(eventually([&] { return ended(handle.depth_rx); }));
    EXPECT_TRUE(logged("info L2 WS task: shutdown before connect for AAPL"));
    EXPECT_EQ(count_starting("warning "), 0u);  // no attempt was made
  }
  {
    auto channel = runtime::watch_channel(false);
    kit::HttpServer silent([](const kit::RecordedRequest&) { return kit::Reply::hang(); });
    // Far longer than the ten seconds allowed below, so an end within those can only come from the
    // signal and not from the timeout.
    timings_.connect_timeout = 60s;
    auto handle = spawn_ws_client(rt_.executor(), ws_url_of(silent), "AAPL", kKey, false, false, channel.second, timings_);
    ASSERT_TRUE(silent.wait_for_requests(1));  // the opening handshake waits for an answer
    const auto asked = std::chrono::steady_clock::now();
    // The value was false before as well; it is the sending that counts here, not what is sent.
    channel.first.send(false);  // any change stops an opening
    ASSERT_TRUE(eventually([&] { return ended(handle.depth_rx); }));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
    EXPECT_TRUE(logged("info L2 WS task: shutdown during connect for AAPL"));
  }
}

TEST_F(WsClientTest, FailedOpeningsAreLoggedWithoutTheKeyAndRetriedForEver) {
  // Signed by the fixture's own CA, so the name is the only thing wrong with the certificate.
  auto wrong_name = ca_->issue({"elsewhere.test"}, {}, "wrong-name").value();
  kit::HttpServer silent([](const kit::RecordedRequest&) { return kit::Reply::hang(); });
  std::string refused_url;
  {
    kit::HttpServer gone([](const kit::RecordedRequest&) { return kit::Reply::hang(); });
    // The server dies at the end of this block and frees its port, which leaves an address where
    // nothing listens.
    refused_url = ws_url_of(gone);
  }
  WsMarketDataService refusing({}, std::nullopt, std::string("another key"));
  WsMarketDataService misnamed({}, kit::ServerTls::from(wrong_name));
  struct Case {
    const char* name;
    std::string url;
    const char* error_holds;
  };
  const Case cases[] = {
      {"nothing listens", refused_url, "cannot connect"},
      {"a server that never answers", ws_url_of(silent), "timed out"},
      {"a refused key", refusing.url(), "HTTP 401"},
      {"a certificate for another name", misnamed.url(), "certificate"},
      {"a URL that is no websocket URL", "nope://127.0.0.1/api/ws/l2", "the scheme must be ws or wss"},
  };
  // Bounds each attempt on the silent server, so that the two failures awaited below come quickly.
  timings_.connect_timeout = 300ms;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The checks below look at the first two lines of the log, which therefore must not hold lines
    // of an earlier case.
    fresh_log();
    auto channel = runtime::watch_channel(false);
    auto handle = spawn_ws_client(rt_.executor(), c.url, "AAPL", kKey, false, false, channel.second, timings_);
    // A second warning can only come from a retry, so this shows that the first failure did not
    // end the task.
    ASSERT_TRUE(eventually([&] { return count_starting("warning L2 WS connect failed") >= 2; }));
    channel.first.send(true);
    ASSERT_TRUE(eventually([&] { return ended(handle.depth_rx); }));

    const std::string failed = "warning L2 WS connect failed (" + c.url + "): ";
    const auto all = lines();
    ASSERT_GE(all.size(), 2u);
    EXPECT_TRUE(all[0].starts_with(failed)) << all[0];
    EXPECT_NE(all[0].find(c.error_holds), std::string::npos) << all[0];
    EXPECT_EQ(all[1], "info L2 WS disconnected for AAPL, reconnecting in 5s...");
    EXPECT_EQ(count_starting("info L2 WS connected"), 0u);
    EXPECT_FALSE(handle.connected->load());
    // The next case replaces the sink and TearDown sees only the last one, so each case is checked
    // here.
    expect_no_key_logged();
  }
}

TEST_F(WsClientTest, SubscribeThatCannotBeSentIsRetriedOnANewConnection) {
  // A server that stops reading: a subscribe bigger than every socket buffer on the way cannot go out.
  const std::string symbol(24 * 1024 * 1024, 'A');
  WsMarketDataService service({{.steps = {WsPause{30s}}}});
  timings_.send_timeout = 300ms;
  auto handle = spawn_ws_client(rt_.executor(), service.url(), symbol, kKey, false, false, stop_.second, timings_);

  ASSERT_TRUE(eventually([&] { return service.connection_count() >= 2; }, 30s));
  EXPECT_TRUE(logged("warning L2 WS subscribe send failed: a send took longer than 300 ms"));
  // A subscribe that fails leaves only its warning; the disconnect line belongs to connections
  // that got past it.
  EXPECT_EQ(count_starting("info L2 WS disconnected"), 0u);
  EXPECT_FALSE(handle.connected->load());
}

TEST_F(WsClientTest, ApplicationGoneFromDepthClosesTheConnectionForGood) {
  // The pause lets the test drop depth_rx before the row arrives.
  WsMarketDataService service({{.steps = {WsAwaitCommand{"subscribe"}, WsPause{100ms},
                                          WsServiceFrame::depth(0, "bid", 10.0, 1)}}});
  auto handle = start(service.url());
  { auto gone = std::move(handle.depth_rx); }

  // The other channels close as well, which shows that the whole task ended and not just the depth
  // stream.
  ASSERT_TRUE(eventually([&] { return ended(handle.trade_rx); }));
  EXPECT_FALSE(handle.connected->load());
  EXPECT_TRUE(logged("debug Receiver dropped, closing WS"));
  expect_closed_by_the_client(service);
}

// A service that has stopped answering keeps its TCP connection; the pings tell. The connection is then lost
// as any other, and the service is followed again once it answers.
TEST_F(WsClientTest, AServiceThatAnswersNothingIsLostAfterTheSilenceLimitAndFollowedAgainOnceBack) {
  timings_.ping_interval = 50ms;
  // Ten ping intervals long, so several pings go unanswered before the connection is given up.
  timings_.silence_limit = 500ms;
  // While the service is silent an opening gets no answer either; the short limit makes that
  // failure show soon.
  timings_.connect_timeout = 300ms;
  WsMarketDataService service({{.steps = {WsAwaitCommand{"subscribe"}}}});
  auto handle = start(service.url());
  ASSERT_TRUE(eventually([&] { return handle.connected->load(); }));

  service.go_silent();
  ASSERT_TRUE(logged("error L2 WS error: nothing from the server for 500 ms, not even a pong"));
  // The error is logged as the session ends, and the flag falls as it is left: by the line that follows.
  ASSERT_TRUE(logged("info L2 WS disconnected for AAPL, reconnecting in 5s..."));
  EXPECT_FALSE(handle.connected->load());
  // A silent host answers no new opening either: the client stays without a connection meanwhile.
  ASSERT_TRUE(logged("warning L2 WS connect failed (" + service.url() + "): connecting to 127.0.0.1:" +
                     std::to_string(service.port()) + " timed out after 300 ms"));
  EXPECT_FALSE(handle.connected->load());

  service.come_back();
  ASSERT_TRUE(eventually([&] { return handle.connected->load(); }, 30s));
  EXPECT_TRUE(eventually([&] {
    // The index of the newest connection is worked out anew in each round, because the test does
    // not fix how many connections the service has counted by now.
    return service.texts(service.connection_count() - 1) == std::vector<std::string>{kSubscribe};
  }));
}

TEST_F(WsClientTest, AQuietServiceThatAnswersPingsStaysConnected) {
  timings_.ping_interval = 100ms;
  // Far above any stall a loaded machine gives a thread: only a service that answers nothing is lost.
  timings_.silence_limit = 5s;
  WsMarketDataService service({{.steps = {WsAwaitCommand{"subscribe"}}}});
  auto handle = start(service.url());
  ASSERT_TRUE(eventually([&] { return handle.connected->load(); }));

  // Pinged for twice the limit without a single message from the service.
  const auto pings = [&] {
    const auto frames = service.received(0);
    return std::count_if(frames.begin(), frames.end(), [](const kit::WsFrame& f) { return f.opcode == kit::WsFrame::Ping; });
  };
  // 100 pings at 100 ms are about ten seconds, twice the silence limit of five.
  ASSERT_TRUE(eventually([&] { return pings() >= 100; }, 30s)) << pings() << " pings";
  EXPECT_TRUE(handle.connected->load());
  EXPECT_EQ(service.connection_count(), 1u);
  EXPECT_EQ(count_starting("error "), 0u);
}

TEST_F(WsClientTest, AFullDepthChannelWaitsAndLosesNothing) {
  constexpr int kRows = 1500;  // more than the depth channel holds
  WsServiceScript script{.steps = {WsAwaitCommand{"subscribe"}}};
  // Each row carries its own number as position and size, so a lost, doubled or reordered row
  // shows at its index.
  for (int i = 0; i < kRows; ++i) script.steps.push_back(WsServiceFrame::depth(i, "bid", 10.0, i));
  script.steps.push_back(WsServiceFrame::trade("09:30:03", 10.0, 1));
  WsMarketDataService service({script});
  auto handle = start(service.url());
  // Nothing has been read from the handle yet: the backlog builds up before the first take.
  ASSERT_TRUE(eventually([&] { return service.script_done(0); }));

  // One more than the rows, for the book reset at index 0; row i is therefore found at i + 1.
  const auto depth = take(handle.depth_rx, kRows + 1);
  ASSERT_EQ(depth.size(), static_cast<std::size_t>(kRows + 1));
  for (int i = 0; i < kRows; ++i) ASSERT_EQ(depth[i + 1].size, i);
  EXPECT_EQ(take(handle.trade_rx, 1).size(), 1u);
}

// Destroys the service on a thread of its own and waits up to `limit` for it to be gone; one that never stops
// fails the test instead of hanging it (its thread is then left behind).
bool destroyed_within(std::unique_ptr<WsMarketDataService> service, std::chrono::seconds limit) {
  // Shared with the thread, because after a timeout this function returns while the thread may
  // still need the promise.
  auto done = std::make_shared<std::promise<void>>();
  auto gone = done->get_future();
  std::thread t([service = std::move(service), done]() mutable {
    service.reset();
    done->set_value();
  });
  if (gone.wait_for(limit) != std::future_status::ready) {
    // Destroying a std::thread that is neither joined nor detached ends the whole program.
    t.detach();
    return false;
  }
  t.join();
  return true;
}

// Needs the test CA for TLS but no client, log or runtime, since the test speaks to the service
// directly.
class WsServiceFaceTest : public testkit::TrustedTestCa {};

// A client that vanishes without a word (its process killed, its host gone) ends the service's side of the
// connection, and the service stops at once with a client still there: following the feed or silent alike.
TEST_F(WsServiceFaceTest, AVanishedClientIsSeenToGoAndTheServiceStopsPromptlySilentOrNot) {
  namespace websocket = net::websocket;
  enum class End { ClientVanishes, ServiceStops };
  for (const bool silent : {false, true}) {
    for (const End end : {End::ClientVanishes, End::ServiceStops}) {
      SCOPED_TRACE(std::string(silent ? "silent, " : "following, ") +
                   (end == End::ClientVanishes ? "the client vanishes" : "the service stops"));
      WsFollowFeed follow;
      follow.greeting = [](const std::string&, bool) {
        return std::vector<WsServiceFrame>{WsServiceFrame::depth(0, "bid", 10.0, 1)};
      };
      // Held by pointer so that it can be handed to destroyed_within, which destroys it on another
      // thread.
      auto service = std::make_unique<WsMarketDataService>(std::vector<WsServiceScript>{{{follow}}}, tls());
      auto socket = websocket::BlockingSocket::connect({.url = service->url()});
      ASSERT_TRUE(socket) << socket.error().message;
      ASSERT_TRUE(socket->send_text(kSubscribe));
      // The greeting proves that the service has reached the following step before it is silenced
      // or stopped.
      const auto greeted = socket->read(10s);
      ASSERT_TRUE(std::holds_alternative<websocket::Message>(greeted)) << "no greeting";
      if (silent) service->go_silent();

      if (end == End::ClientVanishes) {
        { auto vanished = std::move(*socket); }
        EXPECT_TRUE(eventually([&] { return service->ended(0); }));
      }
      // Runs for both ends. Where the service stops first, `socket` is still open at this point,
      // so the service has to finish with a client attached.
      EXPECT_TRUE(destroyed_within(std::move(service), 10s));
    }
  }
}

}  // namespace
}  // namespace orvane::depthscope
