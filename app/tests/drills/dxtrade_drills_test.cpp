// The DXtrade server failing under a connected app: the push channel closed, the connection reset, the
// server that stops answering. Each drill ends with the page told and the app still answering it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>

#include "drills/drill_fixture.hpp"
#include "testkit/dxtrade/fake_dxtrade_server.hpp"

namespace orvane::app::testing {
namespace {

namespace kit = testkit::kit;

const nlohmann::json kConnected = {{"connected", true}, {"account", "D1"}, {"status", "dxTrade: Connected"}};

class DxTradeDrillTest : public DrillTest {
 protected:
  DxTradeDrillTest() { use_dxtrade(server.base_url()); }

  testkit::dxtrade::FakeDxTradeServer server{kit::ServerTls::from(ca().server())};
};

TEST_F(DxTradeDrillTest, ALostPushChannelIsToldAndTheNextConnectWorks) {
  struct Case {
    const char* name;
    std::function<void(testkit::dxtrade::FakeDxTradeServer&)> fault;
  };
  for (const auto& c : {
           Case{"Close frame", [](auto& s) { s.close_push(); }},
           Case{"TCP reset", [](auto& s) { s.reset_connections(); }},
           // Bytes that are no websocket frame (a proxy's answer in the middle of the stream): it cannot be read
           // on, so it is as good as gone.
           Case{"no frame at all", [](auto& s) { s.send_garbage("HTTP/1.1 502 Bad Gateway\r\n\r\n", true); }},
           // A text message must be UTF-8; one that is not fails the websocket as its protocol says.
           Case{"text that is not UTF-8", [](auto& s) { s.send_garbage("36|\xff\xfe\xfd"); }},
       }) {
    SCOPED_TRACE(c.name);
    drill_lost_connection(kConnected, [&] { c.fault(server); });
  }
}

// A server that keeps the push socket open but answers nothing, not even pings: the page must not go on showing
// its positions and orders as live. The drill's liveness limits are short; the program's own are a ping every
// 15 s and 45 s of silence.
TEST_F(DxTradeDrillTest, AServerThatStopsAnsweringWhileConnectedIsToldAndTheNextConnectWorks) {
  dx_timings.ping_interval = std::chrono::milliseconds(100);
  dx_timings.silence_limit = std::chrono::seconds(2);
  ASSERT_TRUE(call("connect_broker"));
  ASSERT_EQ(shown_status(), kConnected);
  // Quiet but answering: the pings come back, and the connection stays past the silence limit.
  ASSERT_TRUE(server.wait_for_client_frame(
      0, [](const kit::WsFrame& f) { return f.opcode == kit::WsFrame::Ping; }, kToldWithin));
  const auto pinged = std::chrono::steady_clock::now();
  ASSERT_TRUE(testkit::eventually([&] { return std::chrono::steady_clock::now() - pinged > 2 * dx_timings.silence_limit; },
                                  kToldWithin));
  ASSERT_EQ(shown_status(), kConnected);

  const auto before = statuses_sent();
  server.stall();
  const auto stalled = std::chrono::steady_clock::now();
  const auto told = next_status(before);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stalled);
  EXPECT_EQ(told, kServerStoppedAnswering);
  RecordProperty("stall_to_disconnected_ms", std::to_string(took.count()));
  std::printf("stall to disconnected status: %lld ms (silence limit %lld ms)\n", static_cast<long long>(took.count()),
              static_cast<long long>(dx_timings.silence_limit.count()));
  expect_responsive(false);

  server.resume();
  auto again = call("connect_broker");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(shown_status(), kConnected);
}

TEST_F(DxTradeDrillTest, AServerThatStopsAnsweringAConnectIsGivenUpOnWhileThePageIsAnswered) {
  server.stall();
  auto connect = start_call("connect_broker");
  ASSERT_TRUE(server.wait_for_requests_to("/", 1));
  // The connect waits on the blocking pool; the page's other calls do not wait behind it.
  expect_responsive(false);

  ASSERT_EQ(connect.wait_for(kToldWithin), std::future_status::ready);
  auto answer = connect.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().rfind("Connection failed: ", 0), 0u) << answer.error();
  EXPECT_FALSE(stored_broker());

  server.resume();
  auto again = call("connect_broker");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(shown_status(), kConnected);
}

TEST_F(DxTradeDrillTest, ADisconnectFromAServerThatStoppedAnsweringDoesNotHang) {
  ASSERT_TRUE(call("connect_broker"));
  server.stall();
  auto disconnect = start_call("disconnect_broker");
  ASSERT_EQ(disconnect.wait_for(kToldWithin), std::future_status::ready);
  EXPECT_EQ(*disconnect.get(), nullptr);
  EXPECT_EQ(shown_status(),
            (nlohmann::json{{"connected", false}, {"account", nullptr}, {"status", "Disconnected"}}));
  expect_responsive(false);
  server.resume();
}

TEST_F(DxTradeDrillTest, AConnectThatMeetsAFaultAnswersWithTheFault) {
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    kit::Reply reply;
  };
  kit::Reply not_http;
  not_http.raw = std::string("\x16\x03garbage\r\n\r\n", 13);
  for (const auto& c : {
           Case{"login page reset", "GET", "/", kit::Reply::reset()},
           Case{"login page no HTTP at all", "GET", "/", not_http},
           Case{"login page a server error", "GET", "/", kit::Reply::text(503, "{")},
           Case{"login reset", "POST", "/api/auth/login", kit::Reply::reset()},
           Case{"login answer not JSON", "POST", "/api/auth/login", kit::Reply::text(200, "\x01{\"loginInfoTO\":")},
           Case{"login answer no HTTP at all", "POST", "/api/auth/login", not_http},
       }) {
    SCOPED_TRACE(c.name);
    testkit::dxtrade::FakeDxTradeServer faulty{kit::ServerTls::from(ca().server())};
    use_dxtrade(faulty.base_url());
    faulty.on(c.method, c.path, [reply = c.reply](const kit::RecordedRequest&) { return reply; });
    auto answer = call("connect_broker");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().rfind("Connection failed: ", 0), 0u) << answer.error();
    EXPECT_FALSE(stored_broker());
    EXPECT_TRUE(faulty.requests_to("/client/connector").empty());
    expect_responsive(false);
  }
}

}  // namespace
}  // namespace orvane::app::testing
