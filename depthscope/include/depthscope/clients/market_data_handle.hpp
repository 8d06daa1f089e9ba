#pragma once
// What a market-data client hands the application: bounded channels of typed records, a connected
// flag that only the client writes, and a channel for depth commands back to the client.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "depthscope/clients/connection_flag.hpp"
#include "depthscope/records.hpp"
#include "runtime/channel.hpp"

namespace orvane::depthscope {

template <class T>
using Sender = orvane::runtime::Sender<T>;
template <class T>
using Receiver = orvane::runtime::Receiver<T>;

// A slow consumer holds back the reading of the connection once this many records wait.
inline constexpr std::size_t kDepthCapacity = 1000;
inline constexpr std::size_t kTradeCapacity = 1000;
inline constexpr std::size_t kRtVolumeCapacity = 200;
inline constexpr std::size_t kContractInfoCapacity = 4;
inline constexpr std::size_t kDepthStatusCapacity = 16;
inline constexpr std::size_t kLuldCapacity = 50;
inline constexpr std::size_t kCommandCapacity = 16;

struct MarketDataHandle {
  Receiver<DepthUpdate> depth_rx;
  Receiver<TradeTick> trade_rx;
  Receiver<RtVolume> rt_volume_rx;
  Receiver<std::optional<ContractInfo>> contract_info_rx;
  Receiver<std::string> depth_status_rx;
  Receiver<LuldBands> luld_rx;
  std::shared_ptr<ConnectionFlag> connected;
  Sender<DepthCommand> command_tx;
};

// The client task's ends of the same channels.
struct ClientChannels {
  Sender<DepthUpdate> depth_tx;
  Sender<TradeTick> trade_tx;
  Sender<RtVolume> rt_volume_tx;
  Sender<std::optional<ContractInfo>> contract_info_tx;
  Sender<std::string> depth_status_tx;
  Sender<LuldBands> luld_tx;
  Receiver<DepthCommand> command_rx;
  std::shared_ptr<ConnectionFlag> connected;
};

// The seven channels with their capacities and the flag (false), as every client creates them.
std::pair<MarketDataHandle, ClientChannels> create_market_data_channels();

}  // namespace orvane::depthscope
