#pragma once
// The subscription tasks' spawning steps, shared by the connection's start and the depth switch.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "depthscope/clients/ibkr_market_data.hpp"

namespace orvane::depthscope::detail {

// While a tick-by-tick subscription delivers trades, RT Volume prints carry only the running volume: the
// same trade would otherwise reach time and sales twice, with two different time texts.
struct TradeSource {
  std::atomic<bool> tick_by_tick_active{false};
};

struct TradeChannel {
  Receiver<TradeTick> rx;
  Sender<TradeTick> tx;
  std::shared_ptr<TradeSource> source;
};

TradeChannel subscribe_trade_ticks(runtime::Runtime& rt, const TwsClientRef& client, const std::string& symbol);

Receiver<RtVolume> subscribe_rt_volume(runtime::Runtime& rt, const TwsClientRef& client, const std::string& symbol,
                                       Sender<TradeTick> trade_tx, std::shared_ptr<TradeSource> source);

// One lookup of the symbol's company description; none when the gateway found nothing.
std::optional<ContractInfo> fetch_contract_info(const std::string& symbol, const TwsClientRef& client);

}  // namespace orvane::depthscope::detail
