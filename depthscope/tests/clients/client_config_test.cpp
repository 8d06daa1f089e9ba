/*
 * Pins the values a fresh ClientConfig holds and its host fallback, then checks that the two ends
 * made by create_market_data_channels share their state and pass a command across.
 */
#include "depthscope/clients/client_config.hpp"

#include <gtest/gtest.h>

#include "depthscope/clients/market_data_handle.hpp"

namespace orvane::depthscope {
namespace {

TEST(ClientConfig, Defaults) {
  const ClientConfig c;
  EXPECT_EQ(c.transport, "quic");
  EXPECT_EQ(c.log_level, "info");
  EXPECT_EQ(c.log_file, "/tmp/depthscope-tui.log");
  EXPECT_EQ(c.tunnel_quic_url, c.quic_url);
  // One host in both service URLs.
  ASSERT_TRUE(c.quic_url.starts_with("quic://"));
  ASSERT_TRUE(c.quic_url.ends_with(":4433"));
  const std::string host = c.quic_url.substr(7, c.quic_url.size() - 7 - 5);
  EXPECT_FALSE(host.empty());
  EXPECT_EQ(c.server_url, "wss://" + host + "/api/ws/l2");
  EXPECT_EQ(c.ibkr_port, std::nullopt);
  EXPECT_EQ(c.ibkr_client_id, 1100);
  EXPECT_EQ(c.depth_rows, 10U);
}

TEST(ClientConfig, IbkrHostFallsBackToLoopbackOnlyWhenUnset) {
  ClientConfig c;
  EXPECT_EQ(c.ibkr_host_or_default(), "127.0.0.1");
  c.ibkr_host = "gateway.internal";
  EXPECT_EQ(c.ibkr_host_or_default(), "gateway.internal");
  // An empty host still counts as set, so it comes back as it is.
  c.ibkr_host = "";
  EXPECT_EQ(c.ibkr_host_or_default(), "");
}

TEST(MarketDataHandle, StartsDisconnectedAndCarriesCommandsUnchanged) {
  auto [handle, client] = create_market_data_channels();
  EXPECT_FALSE(handle.connected->load());
  // Compares the pointers, not the loaded values: both ends watch one flag.
  EXPECT_EQ(handle.connected, client.connected);
  ASSERT_TRUE(handle.command_tx.try_send(DepthCommand{42}));
  EXPECT_EQ(client.command_rx.try_recv().value(), DepthCommand{42});
}

}  // namespace
}  // namespace orvane::depthscope
