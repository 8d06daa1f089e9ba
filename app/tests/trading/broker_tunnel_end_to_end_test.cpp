// connect_broker for Interactive Brokers with the broker tunnel on: the real tunnel, through the fake tunnel
// server, to the fake TWS gateway.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <optional>
#include <string>
#include <vector>

#include "testkit/scoped_env.hpp"
#include "testkit/test_ca.hpp"
#include "testkit/tws/fake_tws_gateway.hpp"
#include "testkit/tws/gateway_messages.hpp"
#include "testkit/tunnel/fake_tunnel_server.hpp"
#include "trading/broker_lifecycle_fixture.hpp"

namespace orvane::app::testing {
namespace {

using BrokerTunnelEndToEnd = BrokerLifecycleTest;

TEST_F(BrokerTunnelEndToEnd, TheIbkrConnectReachesTheGatewayThroughTheTunnelUntilDisconnect) {
  testkit::ScopedEnv env;
  auto ca = testkit::TestCa::generate();
  ASSERT_TRUE(ca) << ca.error();
  env.set("SSL_CERT_FILE", ca->ca_cert_path().string());
  env.unset("SSL_CERT_DIR");

  using testkit::tws::FakeTwsSession;
  // One paper account with nothing in it: each snapshot request is answered by its end marker alone.
  testkit::tws::FakeTwsGateway gateway([](FakeTwsSession& s) {
    if (s.accept(176, "DU111")) testkit::tws::serve_empty_account(s, "DU111");
  });
  const boost::asio::ip::tcp::endpoint gateway_end(boost::asio::ip::address_v4::loopback(),
                                                   static_cast<unsigned short>(gateway.port()));
  auto tunnel = testkit::FakeTunnelServer::start(rt, *ca, {testkit::FakeTunnelScript{}}, gateway_end);
  ASSERT_TRUE(tunnel) << tunnel.error();
  {
    auto config = state->config.blocking_lock();
    config->broker.broker_type = core::BrokerType::Ibkr;
    config->broker.gateway_address = "10.0.0.5:4002";  // the tunnel server chooses the gateway, not this
    config->l2.broker_tunnel = true;
    config->l2.tunnel_quic_url = tunnel->url();
  }
  auto s = services();
  s.connects.erase(core::BrokerType::Ibkr);  // the program's own IBKR client
  s.load_tunnel_api_key = [] { return std::optional<std::string>("KEY"); };
  services_override = s;

  auto connected = connect();
  ASSERT_TRUE(connected) << connected.error();
  auto snap = snapshot();
  ASSERT_TRUE(snap && snap->current_account);
  EXPECT_EQ(snap->current_account->id, "DU111");
  EXPECT_TRUE(snap->positions.empty());
  EXPECT_EQ(tunnel->connection_count(), 1u);
  EXPECT_EQ(tunnel->auth_lines(0), std::vector<std::string>{R"({"action":"auth","api_key":"KEY"})"});
  EXPECT_EQ(tunnel->service_lines(), std::vector<std::string>{R"({"service":"ibkr"})"});
  EXPECT_FALSE(tunnel->close_reason(0));

  disconnect();
  EXPECT_TRUE(testkit::eventually([&] { return tunnel->close_reason(0).has_value(); }));
  EXPECT_EQ(tunnel->close_reason(0), "connection closed by peer (application error 0: shutdown)");
}

}  // namespace
}  // namespace orvane::app::testing
