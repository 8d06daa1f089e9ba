// The web view starts its processes whenever it needs one, from a thread of its own, while the app is
// connected. What such a child inherits stays open in it for its whole life: a broker or market-data connection
// the app has let go of would live on there. Here a child is started once the app is connected, and what it
// holds is looked at: nothing of the app's, only what the test harness itself holds.
#include <boost/asio/ip/address_v4.hpp>
#include <set>
#include <string>

#include "drills/drill_fixture.hpp"
#include "drills/paper_gateway.hpp"
#include "testkit/dxtrade/fake_dxtrade_server.hpp"
#include "testkit/inherited_descriptors.hpp"
#include "testkit/market_data/ws_market_data_service.hpp"
#include "testkit/quic/fake_market_data_service.hpp"
#include "testkit/tunnel/fake_tunnel_server.hpp"

namespace orvane::app::testing {
namespace {

namespace kit = testkit::kit;
using testkit::inherited_descriptors;

class InheritedDescriptorsTest : public DrillTest {
 protected:
  void expect_child_inherits_nothing_of_the_app() {
    const auto held = inherited_descriptors();
    for (const auto& d : held) EXPECT_TRUE(harness_.count(d)) << "inherited from the app: " << d;
  }

  void connect_l2_and_wait_for_the_ladder() {
    ASSERT_EQ(error_of(call("connect_l2", {{"symbol", "AAPL"}, {"depth", 10}})), kOk);
    ASSERT_TRUE(ladder_moves_past(0)) << "no depth-update at all";
  }

  // Taken once the fakes run and before the app connects: what the harness holds on purpose.
  std::set<std::string> harness_;
};

// The REST calls' pooled connection, the push channel, the order log and the market-data websocket.
TEST_F(InheritedDescriptorsTest, AChildOfTheAppConnectedToDxtradeAndTheWebsocketServiceHoldsNoneOfIt) {
  testkit::dxtrade::FakeDxTradeServer dxtrade{kit::ServerTls::from(ca().server())};
  testkit::WsMarketDataService service({{.steps = {testkit::WsAwaitCommand{"subscribe"},
                                                   testkit::WsServiceFrame::depth(0, "bid", 10.5, 200)}}},
                                       kit::ServerTls::from(ca().server()));
  harness_ = inherited_descriptors();
  use_dxtrade(dxtrade.base_url());
  use_market_data("ws", service.url());

  auto connected = call("connect_broker");
  ASSERT_TRUE(connected) << connected.error();
  connect_l2_and_wait_for_the_ladder();
  expect_child_inherits_nothing_of_the_app();
}

// The tunnel's local listener and the connection it accepted, its QUIC socket, the TWS socket through it, and the
// QUIC market-data client's socket.
TEST_F(InheritedDescriptorsTest, AChildOfTheAppConnectedToIbkrThroughTheTunnelAndToTheQuicServiceHoldsNoneOfIt) {
  testkit::tws::FakeTwsGateway gateway = paper_gateway();
  const boost::asio::ip::tcp::endpoint to(boost::asio::ip::address_v4::loopback(),
                                          static_cast<unsigned short>(gateway.port()));
  auto tunnel = testkit::FakeTunnelServer::start(rt, ca(), {testkit::FakeTunnelScript{}}, to);
  ASSERT_TRUE(tunnel) << tunnel.error();
  testkit::FakeConnectionScript script;
  script.frames.push_back(testkit::FakeFrame::depth(0, "bid", 10.5, 200, testkit::FakeFrame::Via::Stream));
  auto service = testkit::FakeMarketDataService::start(rt, ca(), {script});
  ASSERT_TRUE(service) << service.error();
  harness_ = inherited_descriptors();
  use_ibkr("10.0.0.5:4002");  // the tunnel server chooses the gateway, not this
  {
    auto config = state->config.blocking_lock();
    config->l2.broker_tunnel = true;
    config->l2.tunnel_quic_url = tunnel->url();
  }
  use_market_data("quic", service->url());

  auto connected = call("connect_broker");
  ASSERT_TRUE(connected) << connected.error();
  connect_l2_and_wait_for_the_ladder();
  expect_child_inherits_nothing_of_the_app();
}

}  // namespace
}  // namespace orvane::app::testing
