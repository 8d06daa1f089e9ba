#include "ibkr/connector.hpp"

namespace orvane::ibkr {

core::BrokerResult<core::BrokerConnection> connect(const core::BrokerConfig&, const core::AccountConfig&) {
  return runtime::unexpected(core::CoreError::config("no IBKR broker client in this build"));
}

}  // namespace orvane::ibkr
