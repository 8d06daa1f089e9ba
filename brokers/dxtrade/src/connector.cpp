/*
 * Opens a DXtrade connection by handing broker and account settings to DxTradeBroker::connect,
 * without passing services of its own.
 */
#include "dxtrade/connector.hpp"

#include "dxtrade/dxtrade_broker.hpp"

namespace orvane::dxtrade {

core::BrokerResult<core::BrokerConnection> connect(const core::BrokerConfig& broker,
                                                   const core::AccountConfig& account) {
  return DxTradeBroker::connect(broker, account);
}

}  // namespace orvane::dxtrade
