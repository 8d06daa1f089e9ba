// The tunnel server failing under an IBKR connection that goes through it: garbage where its replies
// belong, bytes before the gateway's, and the tunnel dropped while connected.
#include <gtest/gtest.h>

#include <boost/asio/ip/address_v4.hpp>

#include "drills/drill_fixture.hpp"
#include "drills/paper_gateway.hpp"
#include "testkit/tunnel/fake_tunnel_server.hpp"

namespace orvane::app::testing {
namespace {

// Drives broker connects through a fake tunnel server whose script sets what it answers, with the
// fake gateway as the tunnel's target. Each test starts its tunnel first, because that writes the
// tunnel's URL into the shared config that connects run against.
class TunnelDrillTest : public DrillTest {
 protected:
  TunnelDrillTest() {
    use_ibkr("10.0.0.5:4002");  // the tunnel server chooses the gateway, not this
    state->config.blocking_lock()->l2.broker_tunnel = true;
  }

  // A failed start records a test failure and returns nullopt with the config's URL untouched, so
  // callers must assert on the result.
  std::optional<testkit::FakeTunnelServer> start_tunnel(testkit::FakeTunnelScript script) {
    const boost::asio::ip::tcp::endpoint to(boost::asio::ip::address_v4::loopback(),
                                            static_cast<unsigned short>(gateway.port()));
    auto tunnel = testkit::FakeTunnelServer::start(rt, ca(), {std::move(script)}, to);
    EXPECT_TRUE(tunnel) << (tunnel ? "" : tunnel.error());
    if (!tunnel) return std::nullopt;
    state->config.blocking_lock()->l2.tunnel_quic_url = tunnel->url();
    return std::move(*tunnel);
  }

  testkit::tws::FakeTwsGateway gateway = paper_gateway();
};

TEST_F(TunnelDrillTest, GarbageFromTheTunnelFailsTheConnectWithItsText) {
  struct Case {
    const char* name;
    testkit::FakeTunnelScript script;
    const char* says;
  };
  // The explicit length 7 keeps the zero bytes: built from the bare literal, the string would end
  // at its first byte and be empty.
  for (const auto& c : {
           Case{"authorisation reply", {.auth_reply = "\x01\x02 no json"}, "Connection failed: "},
           Case{"service reply", {.service_reply = "{\"status\":\x7f\"refused\"}"}, "Connection failed: "},
           Case{"bytes before the gateway's", {.after_reply = std::string("\x00\x00\x00\x03zz\x00", 7)},
                "Connection failed: "},
       }) {
    SCOPED_TRACE(c.name);
    auto tunnel = start_tunnel(c.script);
    ASSERT_TRUE(tunnel);
    auto answer = start_call("connect_broker");
    // Waiting with a limit first makes a hung connect a failure here; get() alone would block.
    ASSERT_EQ(answer.wait_for(kToldWithin), std::future_status::ready);
    auto result = answer.get();
    ASSERT_FALSE(result);
    // rfind from position 0 can match only at the start, so this checks the prefix and leaves the
    // rest of the text free.
    EXPECT_EQ(result.error().rfind(c.says, 0), 0u) << result.error();
    expect_responsive(false);
    // The cases share one fixture state, so each round disconnects, even after a failed connect.
    EXPECT_EQ(*call("disconnect_broker"), nullptr);
  }
}

TEST_F(TunnelDrillTest, ATunnelDroppedUnderTheConnectionIsTold) {
  auto tunnel = start_tunnel({});
  ASSERT_TRUE(tunnel);
  // The count is read when the lambda runs; with two connections it drops index 1.
  drill_lost_connection({{"connected", true}, {"account", "DU111"}, {"status", "IBKR: Connected"}},
                        [&] { tunnel->drop(tunnel->connection_count() - 1); });
}

}  // namespace
}  // namespace orvane::app::testing
