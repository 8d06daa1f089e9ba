#pragma once
#include <optional>
#include <string>

#include "depthscope/clients/market_data_handle.hpp"
#include "depthscope/l2_message.hpp"
#include "runtime/task.hpp"

namespace orvane::depthscope {

// Sends the records of one decoded message, waiting while a channel is full. True when the receiver of
// depth, trades or real-time volume is gone (the client's session has no reader left); a gone
// contract-information, status or band receiver is ignored, and so is a depth receiver that goes away
// during a snapshot, whose remaining rows are dropped.
orvane::runtime::Task<bool> dispatch_envelope(L2Message message, Sender<DepthUpdate>& depth_tx,
                                              Sender<TradeTick>& trade_tx, Sender<RtVolume>& rt_volume_tx,
                                              Sender<std::optional<ContractInfo>>& contract_info_tx,
                                              Sender<std::string>& depth_status_tx, Sender<LuldBands>& luld_tx);

}  // namespace orvane::depthscope
