#pragma once
// The market-data sources a session can start, one entry each: the one place the market-depth commands reach
// the clients of the market-data library. An entry left empty takes this build's own (with_build_sources):
// the QUIC, websocket, tunnel and Interactive Brokers clients of depthscope.
#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/market_depth/connection_report.hpp"
#include "app/market_depth/forwarders.hpp"
#include "app/trading/tunnel_start.hpp"
#include "depthscope/clients/client_config.hpp"
#include "depthscope/clients/market_data_handle.hpp"
#include "depthscope/records.hpp"
#include "runtime/channel.hpp"
#include "runtime/result.hpp"
#include "runtime/task.hpp"

namespace orvane::net::tws {
class TwsClient;
}
namespace orvane::depthscope {
using TwsClient = net::tws::TwsClient;
}  // namespace orvane::depthscope

namespace orvane::runtime {
class Runtime;
}

namespace orvane::app {

enum class MarketDataLevel { l1, l2 };

// What the IBKR market-data connection through the tunnel hands over. It has no depth-status or band channel;
// at level 1 `depth_rx` has ended already. `client` is the shared connection, which ends once the session's
// stop signal is raised and its last share is gone.
struct IbkrMarketData {
  runtime::Receiver<depthscope::DepthUpdate> depth_rx;
  runtime::Receiver<depthscope::TradeTick> trade_rx;
  runtime::Receiver<depthscope::RtVolume> rt_volume_rx;
  runtime::Receiver<std::optional<depthscope::ContractInfo>> contract_info_rx;
  std::shared_ptr<depthscope::TwsClient> client;
  // Whether the gateway connection is still up. The TWS client tells nobody when it goes, so it is asked; it
  // holds no share of the connection. Empty: always up.
  std::function<bool()> connected;
};

// spawn_quic_client and spawn_ws_client: the service URL, the symbol, the API key as stored, whether to ask
// for limit-up/limit-down bands, whether the subscription is level 1, and the session's stop signal. A client
// starts its task on `ex` and answers its handle at once; it ends only on the stop signal.
using ClientSpawn = std::function<runtime::Result<depthscope::MarketDataHandle, std::string>(
    boost::asio::any_io_executor ex, std::string url, std::string symbol, std::optional<std::string> api_key, bool luld,
    bool level1, StopReceiver shutdown)>;

// start_ibkr_market_data: connects to the gateway named in `config` (the tunnel's local end) and subscribes the
// symbol; answers the connect's error text.
using IbkrStart = std::function<runtime::Task<runtime::Result<IbkrMarketData, std::string>>(
    std::string symbol, depthscope::ClientConfig config, StopReceiver shutdown, MarketDataLevel level)>;

// subscribe_market_depth: a new depth subscription of `rows` rows on a running connection; never fails (the
// subscription retries on its own) and ends when the receiver is dropped.
using DepthSubscribe = std::function<runtime::Receiver<depthscope::DepthUpdate>(
    std::shared_ptr<depthscope::TwsClient> client, std::string symbol, std::uint32_t rows)>;

struct MarketDataSources {
  ClientSpawn spawn_quic_client;
  ClientSpawn spawn_ws_client;
  TunnelStart start_tunnel;
  IbkrStart start_ibkr_market_data;
  DepthSubscribe subscribe_market_depth;
  // Blocking (the credential store); run on the blocking pool. Default: load_l2_api_key on the system store.
  std::function<std::optional<std::string>()> load_api_key;
  // How the sessions of these sources report their connection to the page.
  ReportTimings report_timings;
};

// Every empty entry filled with this build's own; the IBKR entries run on `rt`.
MarketDataSources with_build_sources(runtime::Runtime& rt, MarketDataSources sources);

}  // namespace orvane::app
