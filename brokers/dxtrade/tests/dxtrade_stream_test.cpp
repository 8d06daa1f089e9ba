#include "dxtrade/dxtrade_stream.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "debug_capture.hpp"
#include "dxtrade/push_channel.hpp"
#include "session_fixture.hpp"
#include "testkit/eventually.hpp"

namespace orvane::dxtrade::testing {
namespace {

using ::testing::HasSubstr;
using testkit::dxtrade::push_frame;
using testkit::dxtrade::push_message;
using Clock = std::chrono::steady_clock;

const std::string kOrders = push_message("ORDERS", R"([{"orderId":1,"status":"WORKING"},{"orderId":2}])", "D1");
const std::string kPositions = push_message("POSITIONS", R"([{"uid":"P1","quantity":5}])", "D1");

bool is_text(const kit::WsFrame& f, std::string_view text) {
  return f.opcode == kit::WsFrame::Text && f.payload == text;
}

class DxStreamTest : public DxSessionTest {
 protected:
  // A push socket without the first burst, so that everything the session sends reaches the reader.
  net::websocket::BlockingSocket open_socket() {
    auto socket = net::websocket::BlockingSocket::connect(
        {.url = push_channel_url(server.base_url()), .headers = push_channel_headers(server.base_url(), "")});
    EXPECT_TRUE(socket) << socket.error().message;
    return std::move(*socket);
  }
  RefreshContext refresh_context() {
    auto jar = std::make_shared<CookieJar>();
    jar->cookies["SID"] = "s1";
    return RefreshContext{server.base_url(), jar, "csrf-1", "track-1", std::make_shared<CurrentAccount>()};
  }
  // A started stream as the broker holds it: its handle ends with it, as the broker's owner drops it, and the
  // reader must stop for that. One the handle fails to stop is reported and then ended by the server, so that
  // the fault fails its test instead of hanging the suite.
  struct OwnedStream {
    runtime::UnboundedReceiver<core::BrokerEvent> events;
    core::StreamThread thread;
    std::shared_ptr<core::StreamEnd> end;
    FakeDxTradeServer* server = nullptr;

    OwnedStream(core::BrokerStreamStart started, FakeDxTradeServer& s)
        : events(std::move(started.events)),
          thread(std::move(started.thread)),
          end(std::move(started.end)),
          server(&s) {}
    OwnedStream(OwnedStream&&) = delete;
    ~OwnedStream() {
      const bool stopped = ends_within(*server, kHandleLimit, [this] { auto gone = std::move(thread); });
      EXPECT_TRUE(stopped) << "the stream's reader was still running " << kHandleLimit.count()
                           << " ms after its handle was dropped: ending the handle must stop the reader";
    }
  };
  static constexpr std::chrono::milliseconds kHandleLimit{20'000};

  // Kept until the test ends, while the server is still there to end what its handle could not.
  OwnedStream& start(std::optional<RefreshContext> refresh, DxTradeTimings t = fast_timings()) {
    DxTradeStream stream(open_socket(), std::move(refresh), t);
    auto started = stream.start();
    EXPECT_TRUE(started);
    EXPECT_FALSE(stream.start());  // spent
    return *streams_.emplace_back(std::make_unique<OwnedStream>(std::move(*started), server));
  }
  // The events up to the first `n` that are not Ticks; false when the channel ends or stalls first.
  static std::vector<core::BrokerEvent> non_ticks(runtime::UnboundedReceiver<core::BrokerEvent>& events, std::size_t n,
                                                  std::size_t* ticks = nullptr) {
    std::vector<core::BrokerEvent> out;
    while (out.size() < n) {
      auto e = events.blocking_recv_for(10s);
      if (!e) break;
      if (e->is<core::BrokerEvent::Tick>()) {
        if (ticks) ++*ticks;
      } else {
        out.push_back(std::move(*e));
      }
    }
    return out;
  }
  // Runs `wait` (a join, or the end of a handle) on a thread of its own. When it has not returned within `limit`,
  // `server` resets every connection, which ends a reader however it was written, so that the wait returns and
  // no thread outlives the test; false then.
  static bool ends_within(FakeDxTradeServer& server, std::chrono::milliseconds limit,
                          const std::function<void()>& wait) {
    std::promise<void> returned;
    auto done = returned.get_future();
    std::thread waiter([&] {
      wait();
      returned.set_value();
    });
    const bool in_time = done.wait_for(limit) == std::future_status::ready;
    if (!in_time) server.reset_connections();
    waiter.join();
    return in_time;
  }
  // Whether the reader ends by itself, with its handle kept.
  static bool ends_within(core::StreamThread& thread, FakeDxTradeServer& server, std::chrono::milliseconds limit) {
    return ends_within(server, limit, [&thread] { thread.join(); });
  }

 private:
  std::vector<std::unique_ptr<OwnedStream>> streams_;
};

TEST_F(DxStreamTest, PushedFramesBecomeEventsInOrderAndUnreadablePartsLeaveTheSocketOpen) {
  server.on_push([this](kit::WsPeer& peer, std::size_t n) {
    peer.send_binary(std::string("\x00\x01\xff", 3));
    peer.send_text("garbage|{\"type\":|12345||");
    peer.send_ping("p-1");
    peer.send_text(push_frame({kOrders, "not json", kPositions}));
    server.hold(peer, n);
  });
  auto& started = start(std::nullopt);
  auto events = non_ticks(started.events, 2);
  ASSERT_EQ(events.size(), 2u);
  ASSERT_TRUE(events[0].is<core::BrokerEvent::Orders>());
  EXPECT_EQ(std::get<core::BrokerEvent::Orders>(events[0].kind).orders.size(), 2u);
  ASSERT_TRUE(events[1].is<core::BrokerEvent::Positions>());
  // Still open: it answers the ping and keeps itself alive.
  EXPECT_TRUE(server.wait_for_client_frame(
      0, [](const kit::WsFrame& f) { return f.opcode == kit::WsFrame::Pong && f.payload == "p-1"; }));
  EXPECT_TRUE(server.wait_for_client_frame(0, [](const kit::WsFrame& f) { return is_text(f, "X"); }));
}

TEST_F(DxStreamTest, ASilentServerGetsTicksKeepalivesAndCookieRefreshes) {
  server.on("GET", "/api/users/settings",
            [](const kit::RecordedRequest&) { return kit::Reply::text(200, "{}").set_cookie("SID=s2; Path=/"); });
  server.on_push([this](kit::WsPeer& peer, std::size_t n) { server.hold(peer, n); });
  auto context = refresh_context();
  auto jar = context.cookie_jar;
  const auto t = fast_timings();
  const auto began = Clock::now();
  auto& started = start(context);

  ASSERT_TRUE(server.wait_for_requests_to("/api/users/settings", 1));
  const auto first = Clock::now() - began;
  ASSERT_TRUE(server.wait_for_requests_to("/api/users/settings", 2));
  const auto second = Clock::now() - began;
  EXPECT_GE(first, t.first_refresh);
  EXPECT_GE(second, t.first_refresh + t.refresh_interval);

  const auto refresh = server.requests_to("/api/users/settings").at(0);
  EXPECT_EQ(refresh.method, "GET");
  EXPECT_EQ(sent_header_names(refresh),
            (std::vector<std::string>{"Accept", "X-Requested-With", "X-CSRF-Token", "X-Atmosphere-tracking-id",
                                      "Cookie", "Sec-Fetch-Dest", "Sec-Fetch-Mode", "Sec-Fetch-Site"}));
  EXPECT_EQ(refresh.header("X-CSRF-Token"), "csrf-1");
  EXPECT_EQ(refresh.header("X-Atmosphere-tracking-id"), "track-1");
  EXPECT_EQ(refresh.header("Cookie"), "SID=s1");
  EXPECT_EQ(server.requests_to("/api/users/settings").at(1).header("Cookie"), "SID=s2");
  {
    std::lock_guard lock(jar->mutex);
    EXPECT_EQ(jar->cookies.at("SID"), "s2");
  }

  // Keepalives: one per interval at most, so three take at least three intervals.
  ASSERT_TRUE(testkit::eventually([&] {
    const auto frames = server.client_frames(0);
    return std::count_if(frames.begin(), frames.end(), [](const kit::WsFrame& f) { return is_text(f, "X"); }) >= 3;
  }));
  EXPECT_GE(Clock::now() - began, 3 * t.keepalive);
  auto tick = started.events.blocking_recv_for(10s);
  ASSERT_TRUE(tick);
  EXPECT_TRUE(tick->is<core::BrokerEvent::Tick>());
}

TEST_F(DxStreamTest, ABusyServerGetsNoTicksButKeepalivesStillGoOut) {
  std::atomic<int> keepalives{0};
  server.on_push([&keepalives](kit::WsPeer& peer, std::size_t) {
    while (peer.send_text(push_frame({kPositions})) && peer.sleep_for(20ms)) {
      auto frame = peer.next_frame(0ms);
      if (frame && frame->opcode == kit::WsFrame::Close) return;
      if (frame && is_text(*frame, "X")) ++keepalives;
    }
  });
  auto t = fast_timings();
  t.tick = 2s;  // far longer than the gaps between messages, even on a slow machine
  auto& started = start(std::nullopt, t);
  // Until a keepalive has gone out, every event is a pushed one.
  std::size_t ticks = 0;
  std::size_t positions = 0;
  const auto began = Clock::now();
  while (Clock::now() - began < 4 * t.keepalive) {
    auto e = started.events.blocking_recv_for(10s);
    ASSERT_TRUE(e);
    if (e->is<core::BrokerEvent::Tick>()) ++ticks;
    if (e->is<core::BrokerEvent::Positions>()) ++positions;
  }
  EXPECT_EQ(ticks, 0u);
  EXPECT_GT(positions, 0u);
  EXPECT_TRUE(testkit::eventually([&] { return keepalives.load() >= 1; }));
  started.events = {};
  EXPECT_TRUE(ends_within(started.thread, server, 10s));
}

TEST_F(DxStreamTest, WithoutARefreshContextNoRequestIsMade) {
  start(std::nullopt);
  ASSERT_TRUE(testkit::eventually([&] {
    const auto frames = server.client_frames(0);
    return std::count_if(frames.begin(), frames.end(), [](const kit::WsFrame& f) { return is_text(f, "X"); }) >= 4;
  }));
  // Four keepalives span longer than the first refresh and one more interval.
  EXPECT_TRUE(server.requests_to("/api/users/settings").empty());
}

TEST_F(DxStreamTest, TheReaderEndsOnCloseOnAReadErrorAndOnADroppedReceiver) {
  struct Case {
    const char* name;
    std::function<void(kit::WsPeer&)> server_end;
    bool drop_receiver;
    const char* line;
  };
  const std::vector<Case> cases{
      {"Close frame", [](kit::WsPeer& p) { p.send_close(1000, "bye"); }, false,
       "[ws] Server sent Close frame — stream ending"},
      {"connection reset", [](kit::WsPeer& p) { p.reset(); }, false, "[ws] Stream error (closing): "},
      {"receiver dropped", nullptr, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDxTradeServer fake(tls());
    std::promise<void> go;
    auto go_signal = go.get_future().share();
    fake.on_push([&, go_signal](kit::WsPeer& peer, std::size_t n) {
      peer.send_text(push_frame({kOrders}));
      if (c.server_end) {
        go_signal.wait_for(10s);
        c.server_end(peer);
        return;
      }
      fake.hold(peer, n);
    });
    auto socket = net::websocket::BlockingSocket::connect(
        {.url = push_channel_url(fake.base_url()), .headers = push_channel_headers(fake.base_url(), "")});
    ASSERT_TRUE(socket);
    StderrCapture err;
    DxTradeStream stream(std::move(*socket), std::nullopt, fast_timings());
    auto started = std::move(*stream.start());
    ASSERT_EQ(non_ticks(started.events, 1).size(), 1u);
    if (c.drop_receiver) started.events = {};
    go.set_value();
    ASSERT_TRUE(ends_within(started.thread, fake, 10s));
    const std::string lines = err.text();
    if (c.line) {
      EXPECT_THAT(lines, HasSubstr(c.line));
      // The channel ends with the thread; no closing event.
      auto rest = non_ticks(started.events, 1);
      EXPECT_TRUE(rest.empty());
      EXPECT_EQ(started.events.blocking_recv_for(1s).error(), runtime::RecvError::Closed);
    } else {
      EXPECT_THAT(lines, ::testing::Not(HasSubstr("[ws]")));
      // The reader closed the socket on its way out.
      EXPECT_TRUE(fake.wait_for_client_frame(0, [](const kit::WsFrame& f) { return f.opcode == kit::WsFrame::Close; }));
    }
  }
}

// The stream's owner waits for the reader when it ends the stream: once the handle is gone, nothing of the
// connection (its TLS state above all) runs on, even while the receiver is still held and the server keeps the
// socket open.
TEST_F(DxStreamTest, EndingTheHandleStopsTheReaderAndWaitsForIt) {
  server.on_push([this](kit::WsPeer& peer, std::size_t n) { server.hold(peer, n); });
  auto& started = start(std::nullopt);
  auto events = std::move(started.events);
  ASSERT_TRUE(events.blocking_recv_for(10s));  // reading

  // The handle ends on a thread of its own: were it to wait for a reader it never stopped, this test would hang
  // instead of saying so. The bound only limits that failure.
  std::promise<void> ended;
  auto ended_signal = ended.get_future();
  std::thread owner([&ended, handle = std::move(started.thread)]() mutable {
    { auto gone = std::move(handle); }
    ended.set_value();
  });
  const bool stopped = ended_signal.wait_for(20s) == std::future_status::ready;
  // Otherwise the server ends the connection, so that the reader, and the handle's wait with it, end by themselves.
  if (!stopped) server.reset_connections();
  owner.join();
  ASSERT_TRUE(stopped) << "the stream's reader was still running 20 s after its handle was dropped: ending the "
                          "handle must stop the reader, not only wait for it";

  // Ended, not merely asked to: its sender is already gone.
  for (;;) {
    auto e = events.try_recv();
    if (e) {
      ASSERT_TRUE(e->is<core::BrokerEvent::Tick>());
      continue;
    }
    EXPECT_EQ(e.error(), runtime::RecvError::Closed);
    break;
  }
  // Asked to end, it closed the socket with the closing handshake on its way out.
  EXPECT_TRUE(server.wait_for_client_frame(0, [](const kit::WsFrame& f) { return f.opcode == kit::WsFrame::Close; }));
}

// A server that holds its socket open but answers nothing must not leave the page showing its last state as
// live; one that is merely quiet answers the pings and is kept however long it says nothing else.
TEST_F(DxStreamTest, AServerThatStopsAnsweringEvenPingsEndsTheStreamWithThatReason) {
  server.on_push([this](kit::WsPeer& peer, std::size_t n) { server.hold(peer, n); });
  auto t = fast_timings();
  t.ping_interval = 50ms;
  t.silence_limit = 2s;
  auto& started = start(std::nullopt, t);
  ASSERT_TRUE(started.end);
  const auto pings = [&] {
    const auto frames = server.client_frames(0);
    return std::count_if(frames.begin(), frames.end(),
                         [](const kit::WsFrame& f) { return f.opcode == kit::WsFrame::Ping; });
  };
  // At most one ping per interval: a hundred of them span more than twice the silence limit, with nothing
  // but pongs coming back.
  ASSERT_TRUE(testkit::eventually([&] { return pings() >= 100; }, 60s)) << "the stream ended while pings were answered";
  EXPECT_FALSE(started.end->why());

  StderrCapture err;
  server.stall();
  const auto stalled = Clock::now();
  ASSERT_TRUE(ends_within(started.thread, server, 30s));
  // The last pong came at most a ping interval and one look of the server before the stall.
  EXPECT_GE(Clock::now() - stalled, t.silence_limit - 500ms);
  EXPECT_EQ(started.end->why(), std::optional<std::string>("server stopped answering"));
  EXPECT_THAT(err.text(), HasSubstr("[ws] Nothing from the server for 2000 ms, not even a pong — stream ending\n"));
  // No closing event: the channel just ends.
  (void)non_ticks(started.events, 1);
  EXPECT_EQ(started.events.blocking_recv_for(1s).error(), runtime::RecvError::Closed);
  server.resume();
}

TEST_F(DxStreamTest, TheRefreshAnswerDecidesWhatIsMergedAndLogged) {
  struct Case {
    const char* name;
    int status;
    std::vector<std::string> cookies;
    bool debug_on;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases{
      {"401 with two cookies",
       401,
       {"A=1; Path=/", "B=2; HttpOnly"},
       false,
       {"[ws] HTTP session refresh FAILED: HTTP 401 (cookies updated: true)"}},
      {"500 without cookies", 500, {}, false, {"[ws] HTTP session refresh FAILED: HTTP 500 (cookies updated: false)"}},
      {"200 without cookies, switch off", 200, {}, false, {}},
      {"200 without cookies, switch on", 200, {}, true, {"[ws] HTTP session refresh OK (status=200)"}},
      {"200 with a cookie", 200, {"A=1"}, false, {"[ws] HTTP session refresh: 1 Set-Cookie headers merged"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.on("GET", "/api/users/settings", [&](const kit::RecordedRequest&) {
      auto reply = kit::Reply::text(c.status, "{}");
      for (const auto& cookie : c.cookies) reply.set_cookie(cookie);
      return reply;
    });
    auto context = refresh_context();
    DebugLines debug(c.debug_on);
    refresh_session(context, fast_timings());
    EXPECT_EQ(debug.messages(), c.lines);
    std::lock_guard lock(context.cookie_jar->mutex);
    EXPECT_EQ(context.cookie_jar->cookies.size(), 1 + c.cookies.size());
  }
  // No answer at all.
  auto context = refresh_context();
  context.base_url = "http://127.0.0.1:1";
  DebugLines debug(false);
  refresh_session(context, fast_timings());
  ASSERT_EQ(debug.messages().size(), 1u);
  EXPECT_THAT(debug.messages()[0], ::testing::EndsWith("(connection/timeout error)"));
  EXPECT_THAT(debug.messages()[0], ::testing::StartsWith("[ws] HTTP session refresh FAILED: "));
}

}  // namespace
}  // namespace orvane::dxtrade::testing
