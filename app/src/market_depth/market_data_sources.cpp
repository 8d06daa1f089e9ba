#include "app/market_depth/market_data_sources.hpp"

#include <utility>

#include "core/config/credentials.hpp"
#include "platform/credentials/credential_store.hpp"

namespace orvane::app {

namespace {

ClientSpawn unavailable_client(std::string what) {
  return
      [what = std::move(what)](boost::asio::any_io_executor, std::string, std::string, std::optional<std::string>, bool,
                               bool, StopReceiver) -> runtime::Result<depthscope::MarketDataHandle, std::string> {
        return runtime::unexpected(what + " is not available in this build");
      };
}

}  // namespace

MarketDataSources with_build_sources(MarketDataSources sources) {
  if (!sources.spawn_quic_client) sources.spawn_quic_client = unavailable_client("QUIC market-data client");
  if (!sources.spawn_ws_client) sources.spawn_ws_client = unavailable_client("websocket market-data client");
  if (!sources.start_tunnel) {
    sources.start_tunnel =
        [](std::string, std::string, std::string,
           runtime::WatchReceiver<bool>) -> runtime::Task<runtime::Result<TunnelAddress, std::string>> {
      co_return runtime::unexpected(std::string("QUIC tunnel is not available in this build"));
    };
  }
  if (!sources.start_ibkr_market_data) {
    sources.start_ibkr_market_data =
        [](std::string, depthscope::ClientConfig, StopReceiver,
           MarketDataLevel) -> runtime::Task<runtime::Result<IbkrMarketData, std::string>> {
      co_return runtime::unexpected(std::string("IBKR market data is not available in this build"));
    };
  }
  if (!sources.subscribe_market_depth) {
    // No connection is ever made in this build, so nothing asks; an ended stream is the honest answer.
    sources.subscribe_market_depth = [](std::shared_ptr<depthscope::TwsClient>, std::string, std::uint32_t) {
      return runtime::bounded_channel<depthscope::DepthUpdate>(1).second;
    };
  }
  if (!sources.load_api_key) {
    sources.load_api_key = [] { return core::load_l2_api_key(platform::system_credential_store()); };
  }
  return sources;
}

}  // namespace orvane::app
