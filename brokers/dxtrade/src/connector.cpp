#include "dxtrade/connector.hpp"

namespace orvane::dxtrade {

core::BrokerResult<core::BrokerConnection> connect(const core::BrokerConfig&, const core::AccountConfig&) {
  return runtime::unexpected(core::CoreError::config("no DXtrade broker client in this build"));
}

}  // namespace orvane::dxtrade
