#pragma once
// The broker clients of this build, one entry each: the one place in the application that names them.
// A new broker is its library plus one entry here.
#include <functional>
#include <string_view>
#include <vector>

#include "core/config/broker_config.hpp"
#include "core/state/broker.hpp"

namespace orvane::app {

using ConnectResult = core::BrokerResult<core::BrokerConnection>;
// A broker client's blocking connect; runs on the blocking pool.
using BrokerConnect = std::function<ConnectResult(core::BrokerConfig broker, core::AccountConfig account)>;

struct BrokerConnector {
  core::BrokerType type;
  std::string_view label;  // the broker's name in status texts: "{label}: Connected"
  BrokerConnect connect;
};

// One entry per broker type.
const std::vector<BrokerConnector>& broker_connectors();
const BrokerConnector& broker_connector(core::BrokerType type);

}  // namespace orvane::app
