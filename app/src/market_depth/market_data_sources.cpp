/*
 * Completes the set of functions a connect starts its market data with. Each function tested here
 * is filled in with a default only when the caller left it empty, so one supplied by the caller is
 * kept. The defaults hand over to the client library, the tunnel and the system credential store,
 * and turn the library's answers into the application's own types.
 */
#include "app/market_depth/market_data_sources.hpp"

#include <memory>
#include <utility>

#include "core/config/credentials.hpp"
#include "depthscope/clients/ibkr_market_data.hpp"
#include "depthscope/clients/quic_client.hpp"
#include "depthscope/clients/ws_client.hpp"
#include "platform/credentials/credential_store.hpp"
#include "runtime/runtime.hpp"

namespace orvane::app {

MarketDataSources with_build_sources(runtime::Runtime& rt, MarketDataSources sources) {
  if (!sources.spawn_quic_client) {
    // The last two flags are both bool, so swapping them still compiles. The connect passes its
    // LULD setting first and then !level2: a level-2 connect gives level1 = false.
    sources.spawn_quic_client = [](boost::asio::any_io_executor ex, std::string url, std::string symbol,
                                   std::optional<std::string> key, bool luld, bool level1,
                                   StopReceiver stop) -> runtime::Result<depthscope::MarketDataHandle, std::string> {
      return depthscope::spawn_quic_client(std::move(ex), std::move(url), std::move(symbol), std::move(key), luld,
                                           level1, std::move(stop));
    };
  }
  if (!sources.spawn_ws_client) {
    sources.spawn_ws_client = [](boost::asio::any_io_executor ex, std::string url, std::string symbol,
                                 std::optional<std::string> key, bool luld, bool level1,
                                 StopReceiver stop) -> runtime::Result<depthscope::MarketDataHandle, std::string> {
      return depthscope::spawn_ws_client(std::move(ex), std::move(url), std::move(symbol), std::move(key), luld,
                                         level1, std::move(stop));
    };
  }
  if (!sources.start_tunnel) sources.start_tunnel = quic_tunnel();
  if (!sources.start_ibkr_market_data) {
    // The runtime is held by reference and must outlive these sources. The captures of a coroutine
    // lambda live in the lambda object and not in the coroutine, so that object must also still
    // exist when the task reads rt.
    sources.start_ibkr_market_data = [&rt](std::string symbol, depthscope::ClientConfig config, StopReceiver stop,
                                           MarketDataLevel level)
        -> runtime::Task<runtime::Result<IbkrMarketData, std::string>> {
      const auto library_level =
          level == MarketDataLevel::l2 ? depthscope::MarketDataLevel::L2 : depthscope::MarketDataLevel::L1;
      auto started = co_await depthscope::start_ibkr_market_data(rt, std::move(symbol), std::move(config),
                                                                 std::move(stop), library_level);
      // Only the error's text goes on; the connect puts its own words in front of it.
      if (!started) co_return runtime::unexpected(started.error().text);
      auto& data = *started;
      // The weak pointer lets the connection be polled without keeping the client alive: once its
      // last owner lets go, the answer is false. It must be taken before data.client is moved out
      // below, since one made from the emptied pointer would answer false for good.
      auto connected = [client = std::weak_ptr<depthscope::TwsClient>(data.client)] {
        auto held = client.lock();
        return held != nullptr && held->connected();
      };
      co_return IbkrMarketData{std::move(data.depth_rx),         std::move(data.trade_rx), std::move(data.rt_volume_rx),
                               std::move(data.contract_info_rx), std::move(data.client),   std::move(connected)};
    };
  }
  if (!sources.subscribe_market_depth) {
    sources.subscribe_market_depth = [&rt](std::shared_ptr<depthscope::TwsClient> client, std::string symbol,
                                           std::uint32_t rows) {
      return depthscope::subscribe_market_depth(rt, client, symbol, rows);
    };
  }
  if (!sources.load_api_key) {
    // The connect runs this on a blocking thread while it holds the configuration lock, so it may
    // wait on the keyring but must not wait for that lock.
    sources.load_api_key = [] { return core::load_l2_api_key(platform::system_credential_store()); };
  }
  return sources;
}

}  // namespace orvane::app
