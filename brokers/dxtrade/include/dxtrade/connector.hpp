#pragma once
// How the rest of the program reaches the DXtrade client: its broker type, its name in status texts, and the
// blocking connect that logs in and hands out the connection.
#include <string_view>

#include "core/config/broker_config.hpp"
#include "core/state/broker.hpp"

namespace orvane::dxtrade {

inline constexpr core::BrokerType kBrokerType = core::BrokerType::DxTrade;
// "dxTrade: Connected".
inline constexpr std::string_view kStatusLabel = "dxTrade";

// Runs on the blocking pool: DxTradeBroker::connect with the system's credential store and the standard waits.
core::BrokerResult<core::BrokerConnection> connect(const core::BrokerConfig& broker,
                                                   const core::AccountConfig& account);

}  // namespace orvane::dxtrade
