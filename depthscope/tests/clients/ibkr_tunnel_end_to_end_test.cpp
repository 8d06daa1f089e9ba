// The IBKR market data through the real tunnel: the fake tunnel server relays each tunnel stream to the fake
// gateway, so the connect, its client-id retries and every subscription ride on one authorised QUIC connection.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <optional>
#include <string>
#include <vector>

#include "depthscope/book_reset.hpp"
#include "depthscope/clients/ibkr_market_data.hpp"
#include "depthscope/clients/tunnel_client.hpp"
#include "ibkr_test_support.hpp"
#include "testkit/eventually.hpp"
#include "testkit/trusted_test_ca.hpp"
#include "testkit/tunnel/fake_tunnel_server.hpp"
#include "testkit/tws/gateway_messages.hpp"
#include "testkit/tws/market_data_gateway.hpp"

namespace orvane::depthscope {
namespace {

using boost::asio::ip::tcp;
using test::next;
using testkit::eventually;
using testkit::tws::FakeTwsGateway;
using testkit::tws::FakeTwsSession;
using testkit::tws::MarketDataGateway;

// The fake tunnel server relays to this address, so it has to be where the fake gateway listens on
// this machine.
tcp::endpoint gateway_end(std::uint16_t port) {
  return {boost::asio::ip::address_v4::loopback(), port};
}

class IbkrThroughTunnel : public testkit::TrustedTestCa {
 protected:
  // The stop goes out while the runtime and the server still exist, since members are destroyed
  // only later. The sender is empty if a test never called tunnel_to().
  void TearDown() override {
    if (stop_tx_) stop_tx_->send(true);
  }

  // The tunnel's listener in front of `gateway_port`, as the market-depth session starts it.
  ClientConfig tunnel_to(std::uint16_t gateway_port) {
    auto server = testkit::FakeTunnelServer::start(rt, *ca_, {testkit::FakeTunnelScript{}}, gateway_end(gateway_port));
    EXPECT_TRUE(server) << server.error();
    server_.emplace(std::move(*server));
    auto [tx, rx] = runtime::watch_channel(false);
    stop_tx_.emplace(std::move(tx));
    // The receiver is copied before the original is moved into the tunnel below, so that a test
    // can hand the same stop signal to the market data.
    stop_rx_.emplace(rx);
    // There are two layers of failure here: the outer result says whether the task could be
    // joined, the inner one whether the tunnel started. Both are checked before the listener's
    // address is read.
    auto started = rt.spawn(start_tunnel(server_->url(), "KEY", "ibkr", std::move(rx))).blocking_join();
    EXPECT_TRUE(started && *started) << (started && !*started ? started->error() : "join failed");
    ClientConfig config;
    if (started && *started) {
      // The client is pointed at the tunnel's local listener and not at the gateway, so its
      // traffic has to pass through the tunnel.
      config.ibkr_host = (**started).address().to_string();
      config.ibkr_port = (**started).port();
    }
    return config;
  }

  // Declared first and so destroyed last: lines written while the runtime shuts down still find
  // this logger in place.
  test::IbkrLog log;
  runtime::Runtime rt;
  std::optional<testkit::FakeTunnelServer> server_;
  std::optional<runtime::WatchSender<bool>> stop_tx_;
  std::optional<runtime::WatchReceiver<bool>> stop_rx_;
};

// The first gateway session refuses id 1100 and closes, and the next one accepts 1101. That makes
// two gateway connections and two service lines, but one tunnel connection with a single auth
// line, which shows that the retry opened a new stream and did not log in again.
TEST_F(IbkrThroughTunnel, ARefusedClientIdIsRetriedOnAFreshStreamOfTheSameConnection) {
  FakeTwsGateway gw([](FakeTwsSession& s) {
    if (s.index() > 0) {
      if (s.accept(176, "DU111")) s.serve({});
      return;
    }
    // The refusal follows the order of a real login: handshake, hello, the client's next message,
    // and only then error 326. A client that goes away early ends the session without an error
    // being sent.
    if (!s.read_handshake()) return;
    s.send_hello(176);
    if (!s.read_message()) return;
    s.send(testkit::tws::error_message("-1", "326", "Unable to connect as the client id is already in use."));
    s.close();
  });
  auto config = tunnel_to(static_cast<std::uint16_t>(gw.port()));
  ASSERT_EQ(config.ibkr_host, "127.0.0.1");
  auto client = rt.block_on(connect_ibkr(rt, config));
  ASSERT_TRUE(client) << client.error().text;
  EXPECT_EQ((*client)->client_id(), 1101);
  EXPECT_TRUE(log.has("warning Connected with alternate client_id=1101 (original 1100 was in use)"));
  EXPECT_EQ(gw.connections(), 2u);
  EXPECT_EQ(server_->connection_count(), 1u);
  EXPECT_EQ(server_->auth_lines(0), std::vector<std::string>{R"({"action":"auth","api_key":"KEY"})"});
  EXPECT_EQ(server_->service_lines(), (std::vector<std::string>{R"({"service":"ibkr"})", R"({"service":"ibkr"})"}));
}

// The stop signal the session gives both: the tunnel closes its connection, which breaks the gateway's socket
// under every subscription, and the release task lets go of the client.
TEST_F(IbkrThroughTunnel, DepthAndTradesReachTheirChannelsUntilTheStopEndsTheTunnel) {
  MarketDataGateway gw;
  auto config = tunnel_to(gw.port());
  config.depth_rows = 15;
  // The market data gets the receiver kept from tunnel_to(), so the single send further down stops
  // it and the tunnel together.
  auto started = rt.block_on(start_ibkr_market_data(rt, "AAPL", config, *stop_rx_, MarketDataLevel::L2));
  ASSERT_TRUE(started) << started.error().text;
  auto& data = *started;

  const auto depth = gw.request("10");
  ASSERT_TRUE(depth);
  // Index 15 of the request holds the number of rows; that it equals the configured 15 is a
  // coincidence.
  EXPECT_EQ((*depth)[15], "15");
  const auto depth_id = test::request_id(*depth);
  // The numbers after the id are position, operation and side, so 0, 0, 1 inserts a bid at the
  // top. In the L2 row the market maker stands after the position, and its final 0 makes it an
  // ask.
  gw.send(test::depth_row(depth_id, 0, 0, 1, "189.50", "300"));
  gw.send(test::depth_row_l2(depth_id, 0, "ARCA", 0, 0, "189.60", "200"));
  // The gateway sent no such record: a new subscription puts a book reset ahead of its first row,
  // so it has to be taken off the channel before the two updates.
  auto reset = next(data.depth_rx);
  EXPECT_TRUE(reset && is_book_reset(*reset));
  EXPECT_EQ(next(data.depth_rx), (DepthUpdate{0, BookSide::Bid, DepthOperation::Insert, 189.5, 300, ""}));
  EXPECT_EQ(next(data.depth_rx), (DepthUpdate{0, BookSide::Ask, DepthOperation::Insert, 189.6, 200, "ARCA"}));

  const auto ticks_id = gw.id_of("97");
  gw.send(test::all_last(ticks_id, "1765893787", "189.52", "100", "NASDAQ"));
  EXPECT_EQ(next(data.trade_rx), (TradeTick{"14:03:07", 189.52, 100, "NASDAQ"}));
  // Once tick-by-tick is refused, the prints of RT Volume carry time and sales over the same tunnel.
  gw.send(testkit::tws::error_message(ticks_id, "10189", "Failed to request tick-by-tick data"));
  // Waiting for the warning makes sure the refusal has been handled before the print is sent,
  // because the trade expected from that print depends on the fallback being active.
  ASSERT_TRUE(eventually(
      [&] { return log.has("warning Tick-by-tick not supported for AAPL — using RT Volume fallback for T&S"); }));
  gw.send(test::tick_string(gw.id_of("1"), 48, "189.55;200;;900;189.51;true"));
  // One print feeds two channels: its fifth field goes out as the volume record, its price and
  // size as a trade. The empty third field leaves the trade's time empty without losing the print.
  EXPECT_EQ(next(data.rt_volume_rx), (RtVolume{0, 189.51}));
  EXPECT_EQ(next(data.trade_rx), (TradeTick{"", 189.55, 200, ""}));
  // An end marker with no contract data before it must give a record that holds nothing, which
  // differs from a closed channel.
  gw.send(test::contract_data_end(gw.id_of("9")));
  EXPECT_EQ(next(data.contract_info_rx), test::kNoInfo);
  // Depth, trades, RT Volume and contract details all shared one gateway connection and therefore
  // one tunnel stream.
  EXPECT_EQ(gw.connections(), 1u);
  EXPECT_EQ(server_->service_lines(), std::vector<std::string>{R"({"service":"ibkr"})"});

  stop_tx_->send(true);
  EXPECT_TRUE(eventually([&] { return server_->close_reason(0).has_value(); }));
  EXPECT_EQ(server_->close_reason(0), "connection closed by peer (application error 0: shutdown)");
  EXPECT_TRUE(eventually([&] { return log.has("info IBKR direct connection released for AAPL"); }));
  // The stop does not end these two tasks. They see a broken stream and plan another attempt, so
  // they go on until their receivers are gone.
  for (const char* line : {"warning Market depth stream ended for AAPL, re-subscribing in 2s...",
                           "warning RT Volume stream ended for AAPL, re-subscribing in 2s..."}) {
    EXPECT_TRUE(eventually([&] { return log.has(line); })) << line;
  }
  // The session lets go of its channels; the tasks end at their next retry.
  data = IbkrMarketData{};
  for (const char* line : {"debug Depth receiver dropped for AAPL, stopping retry loop",
                           "debug RtVolume receiver dropped for AAPL, stopping retry loop"}) {
    EXPECT_TRUE(eventually([&] { return log.has(line); })) << line;
  }
}

}  // namespace
}  // namespace orvane::depthscope
