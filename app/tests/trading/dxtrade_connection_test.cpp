// connect_broker and disconnect_broker with the real DXtrade client against the fake DXtrade server.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "testkit/captured_log.hpp"
#include "trading/dxtrade_app_fixture.hpp"

namespace orvane::app::testing {
namespace {

using testkit::dxtrade::accounts_message;
using testkit::dxtrade::push_frame;
using testkit::dxtrade::push_message;
using testkit::dxtrade::tracking_frame;

using DxTradeConnectionTest = DxTradeAppTest;

TEST_F(DxTradeConnectionTest, ConnectStreamsThePushChannelUntilDisconnect) {
  std::promise<void> pushed;
  auto after_connect = pushed.get_future().share();
  server.on_push([&, after_connect](kit::WsPeer& peer, std::size_t n) {
    peer.send_text(tracking_frame("3b7c2e0a-5d7f-4c1e-9a0b-1f2e3d4c5b6a"));
    peer.send_text(
        push_frame({accounts_message("D1", true),
                    push_message("USER_SETTINGS", R"({"settings":{"DEFAULT_ORDER_ROUTE_D1 STOCK":"ARCA"}})")}));
    after_connect.wait_for(10s);
    peer.send_text(
        push_frame({push_message("ORDERS", R"([{"orderId":9001,"status":"WORKING","account":"D1"}])", "D1")}));
    server.hold(peer, n);
  });

  ASSERT_TRUE(connect());
  ASSERT_FALSE(sink->events().empty());
  EXPECT_EQ(sink->events().front().name, "connection-status");
  const auto status = payload_of(sink->events().front());
  EXPECT_EQ(status["connected"], true);
  EXPECT_EQ(status["account"], "D1");
  EXPECT_EQ(status["status"], "dxTrade: Connected");
  EXPECT_GE(sink->count("state-update"), 1u);
  EXPECT_TRUE(has_order_logger());
  ASSERT_TRUE(stored_broker());
  EXPECT_EQ(stored_broker()->name(), "dxtrade");

  // A pushed order reaches the snapshot and the front end through the reader thread and the stream loop.
  const auto before = sink->count("state-update");
  pushed.set_value();
  ASSERT_TRUE(testkit::eventually([&] { return sink->count("state-update") > before; }));
  ASSERT_TRUE(testkit::eventually([&] {
    auto s = snapshot();
    return s && s->orders.size() == 1 && s->orders[0].orderId == "9001";
  }));

  // The reader ends at its next tick once the loop has let go of the channel, closing the socket.
  disconnect();
  EXPECT_TRUE(server.wait_for_client_frame(0, [](const kit::WsFrame& f) { return f.opcode == kit::WsFrame::Close; }));
  EXPECT_TRUE(server.wait_for_push_ended(1));
  EXPECT_FALSE(connected());
}

TEST_F(DxTradeConnectionTest, ARefusedLoginIsTheConnectAnswer) {
  server.on("POST", "/api/auth/login", [](const kit::RecordedRequest&) {
    return kit::Reply::text(200, R"({"loginInfoTO":{"successful":false}})");
  });
  auto result = connect();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().rfind("Connection failed: login failed: Login failed: {", 0), 0u) << result.error();
  EXPECT_FALSE(stored_broker());
  EXPECT_TRUE(server.requests_to("/client/connector").empty());
}

// A page reloaded while its connect logs in reads that a connect runs, and its own connect_broker (the start's
// automatic one) waits for that login instead of making another; so does one after a Disconnect and a Connect.
TEST_F(DxTradeConnectionTest, APageThatComesDuringALoginWaitsForIt) {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t logins = 0;
  bool held = true;
  server.on("POST", "/api/auth/login", [&](const kit::RecordedRequest&) {
    std::unique_lock lock(mutex);
    ++logins;
    changed.notify_all();
    changed.wait(lock, [&] { return !held; });
    auto reply = kit::Reply::text(200, testkit::dxtrade::login_answer("true"));
    reply.set_cookie("DXTSESSION=login-0; Path=/; Secure; HttpOnly");
    return reply;
  });
  const auto logins_reach = [&](std::size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return logins >= n; });
  };
  const auto hold = [&](bool on) {
    std::lock_guard lock(mutex);
    held = on;
    changed.notify_all();
  };
  // A login still held when a check fails is let go, so the server can stop.
  const std::shared_ptr<void> let_go(nullptr, [&](void*) { hold(false); });
  Dispatcher dispatcher(rt);
  serve_page_commands(dispatcher);
  const auto start_connect = [&] {
    return std::async(std::launch::async, [&] { return call(dispatcher, "connect_broker"); });
  };

  for (const char* round : {"a first connect", "after a Disconnect and a Connect"}) {
    SCOPED_TRACE(round);
    const std::size_t before = server.requests_to("/api/auth/login").size();
    hold(true);
    auto clicked = start_connect();
    ASSERT_TRUE(logins_reach(before + 1));
    auto read = call(dispatcher, "get_trading_state");
    ASSERT_TRUE(read);
    EXPECT_EQ((*read)["connected"], false);
    EXPECT_EQ((*read)["connecting"], true);

    testkit::CapturedLog log(testkit::CapturedLog::DefaultLogger{}, 64);
    auto reloaded = start_connect();
    EXPECT_TRUE(log.shows("this one waits for its outcome"));
    hold(false);
    EXPECT_EQ(error_of(clicked.get()), "<ok: null>");
    EXPECT_EQ(error_of(reloaded.get()), "<ok: null>");
    EXPECT_EQ(server.requests_to("/api/auth/login").size(), before + 1) << "one login";
    EXPECT_TRUE(connected());
    EXPECT_FALSE((*call(dispatcher, "get_trading_state")).contains("connecting"));

    // A reload once connected takes the connection as it is.
    EXPECT_EQ(error_of(call(dispatcher, "connect_broker")), "<ok: null>");
    EXPECT_EQ(server.requests_to("/api/auth/login").size(), before + 1);
    EXPECT_EQ(error_of(call(dispatcher, "disconnect_broker")), "<ok: null>");
  }
}

}  // namespace
}  // namespace orvane::app::testing
