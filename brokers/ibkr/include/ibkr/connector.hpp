#pragma once
// How the rest of the program reaches the IBKR client: its broker type, its name in status texts, and the
// blocking connect that reaches Trader Workstation or IB Gateway and hands out the connection.
#include <string_view>

#include "core/config/broker_config.hpp"
#include "core/state/broker.hpp"

namespace orvane::ibkr {

inline constexpr core::BrokerType kBrokerType = core::BrokerType::Ibkr;
// "IBKR: Connected".
inline constexpr std::string_view kStatusLabel = "IBKR";

// Runs on the blocking pool: ibkr_connect with the process's own connect counter.
core::BrokerResult<core::BrokerConnection> connect(const core::BrokerConfig& broker,
                                                   const core::AccountConfig& account);

}  // namespace orvane::ibkr
