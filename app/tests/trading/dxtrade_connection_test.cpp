// connect_broker and disconnect_broker with the real DXtrade client against the fake DXtrade server.
#include <gtest/gtest.h>

#include <future>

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

}  // namespace
}  // namespace orvane::app::testing
