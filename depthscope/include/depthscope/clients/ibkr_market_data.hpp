#pragma once
// Market data straight from an Interactive Brokers gateway (TWS or IB Gateway) over the TWS API: one
// connection per session, on which depth, trades, RT Volume and the company description are subscribed.
//
// The subscription tasks run detached on the runtime's blocking pool (the TWS client is a blocking one) and
// each holds a share of the client, so the connection lives until the last of them lets go. They keep
// their subscription alive by themselves, re-subscribing 2 s after a refusal or the end of the stream, and
// end only once nobody receives from their channel; only the release task listens to the session's stop
// signal.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "depthscope/clients/client_config.hpp"
#include "depthscope/clients/market_data_handle.hpp"
#include "net/tws/client.hpp"
#include "runtime/result.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/watch.hpp"

namespace orvane::depthscope {

using TwsClientRef = std::shared_ptr<net::tws::TwsClient>;

// Level 1 is everything but market depth.
enum class MarketDataLevel { L1, L2 };

// Its text is the TWS client's error text unchanged.
struct IbkrError {
  std::string text;
  const std::string& to_string() const { return text; }
};

struct IbkrMarketData {
  // At level 1 a channel whose sender is already gone: the first receive reports the end.
  Receiver<DepthUpdate> depth_rx;
  // Fed by the tick-by-tick and the RT Volume tasks both.
  Receiver<TradeTick> trade_rx;
  Receiver<RtVolume> rt_volume_rx;
  Receiver<std::optional<ContractInfo>> contract_info_rx;
  TwsClientRef client;
};

// Each connect attempt, TCP connect and API handshake together, ends by then: a gateway (or a tunnel in
// front of one) that accepts and never answers must not hold the session's connect lock for good.
inline constexpr std::chrono::milliseconds kIbkrHandshakeLimit{10'000};

// Connects to ClientConfig's gateway, trying the client ids base+0..9 while the gateway refuses the id.
runtime::Task<runtime::Result<TwsClientRef, IbkrError>> connect_ibkr(
    runtime::Runtime& rt, ClientConfig config, std::chrono::milliseconds handshake_limit = kIbkrHandshakeLimit);

// Connects, then starts the symbol's subscriptions and the task that lets go of the connection once
// `shutdown` is raised. Fails only with connect_ibkr's error, having started nothing.
runtime::Task<runtime::Result<IbkrMarketData, IbkrError>> start_ibkr_market_data(runtime::Runtime& rt,
                                                                                  std::string symbol,
                                                                                  ClientConfig config,
                                                                                  runtime::WatchReceiver<bool> shutdown,
                                                                                  MarketDataLevel level);

// A further market-depth subscription on a running connection (depth switched on again). Does not wait and
// does not fail: the task makes the request and retries it on its own.
Receiver<DepthUpdate> subscribe_market_depth(runtime::Runtime& rt, const TwsClientRef& client,
                                             const std::string& symbol, std::uint32_t rows);

}  // namespace orvane::depthscope
