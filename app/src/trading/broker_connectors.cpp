#include "app/trading/broker_connectors.hpp"

#include <cstdlib>

#include "dxtrade/connector.hpp"
#include "ibkr/connector.hpp"

namespace orvane::app {

const std::vector<BrokerConnector>& broker_connectors() {
  static const std::vector<BrokerConnector> connectors{
      {dxtrade::kBrokerType, dxtrade::kStatusLabel,
       [](core::BrokerConfig broker, core::AccountConfig account) { return dxtrade::connect(broker, account); }},
      {ibkr::kBrokerType, ibkr::kStatusLabel,
       [](core::BrokerConfig broker, core::AccountConfig account) { return ibkr::connect(broker, account); }},
  };
  return connectors;
}

const BrokerConnector& broker_connector(core::BrokerType type) {
  for (const auto& connector : broker_connectors()) {
    if (connector.type == type) return connector;
  }
  // Every broker type has its entry above; a type without one is a build that forgot its library.
  std::abort();
}

}  // namespace orvane::app
