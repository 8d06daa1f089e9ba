/*
 * Checks the address and headers built for the push channel, and how the first frames after the
 * connection opens become a tracking id and a snapshot. The URL cases need no server; the others
 * script the server's side of the socket and inspect what connect_websocket returns. Reading has
 * two stages, a wait for the accounts and a settling after them, and the stage a frame arrives in
 * decides what it changes.
 */
#include "dxtrade/push_channel.hpp"

#include <gtest/gtest.h>

#include "session_fixture.hpp"

namespace orvane::dxtrade::testing {
namespace {

using testkit::dxtrade::accounts_message;
using testkit::dxtrade::push_frame;
using testkit::dxtrade::push_message;
using testkit::dxtrade::tracking_frame;

// The tracking id goes out as 0, since the server hands over the real one only after the
// connection opens.
constexpr std::string_view kQuery =
    "/client/connector?X-Atmosphere-tracking-id=0&X-Atmosphere-Framework=2.3.2-javascript"
    "&X-Atmosphere-Transport=websocket&X-Atmosphere-TrackMessageSize=true"
    "&Content-Type=text%2Fx-gwt-rpc%3B+charset%3DUTF-8&X-atmo-protocol=true&sessionState=dx-new&guest-mode=false";

// The scheme is swapped wherever it occurs, even inside the path, and a base without one stays as
// it is. The host runs up to the first slash after the scheme and keeps its port.
TEST(PushChannelUrl, TheSchemeIsSwappedAndTheHostHeaderIsTheAuthority) {
  struct Case {
    const char* base;
    std::string url;
    const char* host;
  };
  const std::vector<Case> cases{
      {"https://trade.example.com", "wss://trade.example.com" + std::string(kQuery), "trade.example.com"},
      {"http://10.1.2.3:8080", "ws://10.1.2.3:8080" + std::string(kQuery), "10.1.2.3:8080"},
      {"https://h.example/proxy/https://inner", "wss://h.example/proxy/wss://inner" + std::string(kQuery),
       "h.example"},
      {"trade.example.com/web", "trade.example.com/web" + std::string(kQuery), "trade.example.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(push_channel_url(c.base), c.url);
    const auto headers = push_channel_headers(c.base, "");
    // An empty cookie still makes a header, and Origin keeps the base as given, with its scheme
    // unswapped.
    ASSERT_EQ(headers.size(), 3u);
    EXPECT_EQ(headers[0].name, "Host");
    EXPECT_EQ(headers[0].value, c.host);
    EXPECT_EQ(headers[1].name, "Cookie");
    EXPECT_EQ(headers[1].value, "");
    EXPECT_EQ(headers[2].name, "Origin");
    EXPECT_EQ(headers[2].value, c.base);
  }
}

using PushChannelTest = DxSessionTest;

TEST_F(PushChannelTest, TheBurstTakesTheTrackingIdAndEverythingUpToTheSettling) {
  const std::string orders = push_message("ORDERS", R"([{"orderId":1,"status":"WORKING"}])", "D1");
  const std::string positions = push_message("POSITIONS", R"([{"uid":"P1","quantity":5}])", "D1");
  server.on_push([&](kit::WsPeer& peer, std::size_t n) {
    peer.send_text(tracking_frame("aaaaaaaa-aaaa-aaaa-aaaa-aaaaaaaaaaaa"));
    // A later id in the account wait replaces the first; one in the settling does not.
    peer.send_text(tracking_frame("BBBBBBBB-BBBB-BBBB-BBBB-BBBBBBBBBBBB"));
    // This frame ends the account wait, so ids sent before it count and the one after it doesn't.
    // The orders and positions beside the accounts must still reach the snapshot.
    peer.send_text(push_frame({accounts_message("D1", true), orders, positions}));
    peer.send_text(tracking_frame("cccccccc-cccc-cccc-cccc-cccccccccccc"));
    server.hold(peer, n);
  });
  auto push = connect_websocket(server.base_url(), "SID=1", fast_timings());
  ASSERT_TRUE(push) << push.error().to_string();
  EXPECT_EQ(push->tracking_id, "BBBBBBBB-BBBB-BBBB-BBBB-BBBBBBBBBBBB");
  EXPECT_EQ(push->snapshot.current_account_id(), "D1");
  EXPECT_EQ(push->snapshot.orders.size(), 1u);
  EXPECT_EQ(push->snapshot.positions.size(), 1u);
  EXPECT_TRUE(push->snapshot.connected);
  EXPECT_EQ(push->snapshot.status, "Connected");
  EXPECT_EQ(server.requests_to("/client/connector").at(0).header("Cookie"), "SID=1");
}

TEST_F(PushChannelTest, ABurstCutShortStillGivesAConnectedSnapshot) {
  struct Case {
    const char* name;
    std::function<void(kit::WsPeer&)> after_accounts;
    bool send_accounts;
  };
  const std::vector<Case> cases{
      {"Close after the accounts", [](kit::WsPeer& p) { p.send_close(1000); }, true},
      {"reset after the accounts", [](kit::WsPeer& p) { p.reset(); }, true},
      {"no accounts at all", [](kit::WsPeer& p) { p.sleep_for(2s); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDxTradeServer fake(tls());
    fake.on_push([&](kit::WsPeer& peer, std::size_t) {
      if (c.send_accounts) peer.send_text(push_frame({accounts_message("D1", true)}));
      c.after_accounts(peer);
    });
    auto t = fast_timings();
    // Far below the 2 s for which the silent server sleeps, so the last case ends by this wait
    // running out and not by the connection closing.
    t.accounts_wait = 200ms;
    auto push = connect_websocket(fake.base_url(), "", t);
    ASSERT_TRUE(push) << push.error().to_string();
    EXPECT_TRUE(push->snapshot.connected);
    EXPECT_EQ(push->snapshot.current_account_id().has_value(), c.send_accounts);
    // No case sends a tracking frame; an empty id is no error here.
    EXPECT_EQ(push->tracking_id, "");
  }
}

TEST_F(PushChannelTest, ARefusedHandshakeIsAWebSocketError) {
  auto push = connect_websocket(server.base_url() + "/elsewhere", "", fast_timings());
  ASSERT_FALSE(push);
  EXPECT_TRUE(push.error().is<core::CoreError::WebSocket>()) << push.error().to_string();
  auto unbuildable = connect_websocket("ftp://127.0.0.1:1", "", fast_timings());
  ASSERT_FALSE(unbuildable);
  // Searching backwards from position 0 can match only at the very start, so this checks the
  // prefix and leaves the rest of the text open.
  EXPECT_EQ(unbuildable.error().to_string().rfind("WebSocket error: Failed to build WS request: ", 0), 0u)
      << unbuildable.error().to_string();
}

}  // namespace
}  // namespace orvane::dxtrade::testing
