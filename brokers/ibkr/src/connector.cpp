/*
 * Runs ibkr_connect with its default services, so client ids advance with the process-wide
 * counter.
 */
#include "ibkr/connector.hpp"

#include "ibkr/ibkr_connect.hpp"

namespace orvane::ibkr {

core::BrokerResult<core::BrokerConnection> connect(const core::BrokerConfig& broker, const core::AccountConfig& account) {
  return ibkr_connect(broker, account);
}

}  // namespace orvane::ibkr
