#include <spdlog/spdlog.h>

#include <utility>

#include "depthscope/clients/ibkr_market_data.hpp"
#include "ibkr_tasks.hpp"
#include "log_target.hpp"

namespace orvane::depthscope {

namespace {

// Holds one share of the connection until the session stops; the subscription tasks may hold it longer.
runtime::Task<void> release_ibkr_connection(std::string symbol, runtime::WatchReceiver<bool> shutdown,
                                            TwsClientRef client) {
  // A stop raised before this task first ran counts too: waiting for a further change would keep the
  // connection for good.
  while (!runtime::stop_raised(shutdown)) {
    // Named, not tested inside the condition: g++ 12 mishandles a co_await there (see runtime/task.hpp).
    auto changed = co_await shutdown.changed();
    if (!changed) break;
  }
  client.reset();
  detail::log_target("depthscope::ibkr_client")->info("IBKR direct connection released for {}", symbol);
}

}  // namespace

runtime::Task<runtime::Result<IbkrMarketData, IbkrError>> start_ibkr_market_data(runtime::Runtime& rt,
                                                                                  std::string symbol,
                                                                                  ClientConfig config,
                                                                                  runtime::WatchReceiver<bool> shutdown,
                                                                                  MarketDataLevel level) {
  auto connected = co_await connect_ibkr(rt, config);
  if (!connected) co_return runtime::unexpected(std::move(connected.error()));
  TwsClientRef client = std::move(*connected);

  Receiver<DepthUpdate> depth_rx;
  if (level == MarketDataLevel::L2) {
    depth_rx = subscribe_market_depth(rt, client, symbol, config.depth_rows);
  } else {
    // The depth forwarder of a level-1 session sees its stream end at once.
    depth_rx = runtime::bounded_channel<DepthUpdate>(1).second;
  }
  auto trades = detail::subscribe_trade_ticks(rt, client, symbol);
  auto rt_volume_rx = detail::subscribe_rt_volume(rt, client, symbol, std::move(trades.tx), std::move(trades.source));

  auto info = runtime::bounded_channel<std::optional<ContractInfo>>(kContractInfoCapacity);
  (void)rt.spawn_blocking([symbol, client, info_tx = std::move(info.first)]() mutable {
    auto found = detail::fetch_contract_info(symbol, client);
    client.reset();
    (void)info_tx.blocking_send(std::move(found));
  });

  (void)rt.spawn(release_ibkr_connection(symbol, std::move(shutdown), client));

  IbkrMarketData data;
  data.depth_rx = std::move(depth_rx);
  data.trade_rx = std::move(trades.rx);
  data.rt_volume_rx = std::move(rt_volume_rx);
  data.contract_info_rx = std::move(info.second);
  data.client = std::move(client);
  co_return data;
}

}  // namespace orvane::depthscope
