/*
 * Builds the bounded channels between a market data client and the application and splits their
 * ends into two bundles. Market data flows from the client's senders to the handle's receivers,
 * while depth commands flow the other way. Both bundles also share one connection flag.
 */
#include "depthscope/clients/market_data_handle.hpp"

namespace orvane::depthscope {

std::pair<MarketDataHandle, ClientChannels> create_market_data_channels() {
  using orvane::runtime::bounded_channel;
  auto [depth_tx, depth_rx] = bounded_channel<DepthUpdate>(kDepthCapacity);
  auto [trade_tx, trade_rx] = bounded_channel<TradeTick>(kTradeCapacity);
  auto [rt_volume_tx, rt_volume_rx] = bounded_channel<RtVolume>(kRtVolumeCapacity);
  auto [contract_info_tx, contract_info_rx] = bounded_channel<std::optional<ContractInfo>>(kContractInfoCapacity);
  auto [depth_status_tx, depth_status_rx] = bounded_channel<std::string>(kDepthStatusCapacity);
  auto [luld_tx, luld_rx] = bounded_channel<LuldBands>(kLuldCapacity);
  auto [command_tx, command_rx] = bounded_channel<DepthCommand>(kCommandCapacity);
  // The handle takes a copy of this pointer and the client then takes the original by move, so the
  // handle has to be built first; in the other order it would hold a null pointer.
  auto connected = std::make_shared<ConnectionFlag>();

  MarketDataHandle handle{std::move(depth_rx),
                          std::move(trade_rx),
                          std::move(rt_volume_rx),
                          std::move(contract_info_rx),
                          std::move(depth_status_rx),
                          std::move(luld_rx),
                          connected,
                          std::move(command_tx)};
  ClientChannels client{std::move(depth_tx),         std::move(trade_tx),        std::move(rt_volume_tx),
                        std::move(contract_info_tx), std::move(depth_status_tx), std::move(luld_tx),
                        std::move(command_rx),       std::move(connected)};
  return {std::move(handle), std::move(client)};
}

}  // namespace orvane::depthscope
