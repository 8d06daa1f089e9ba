/*
 * Gives trading commands the stored broker, or an error when there is none, and builds the
 * broker's label and status texts.
 */
#include "app/trading/broker_command.hpp"

#include "app/state/shared_app_state.hpp"
#include "app/trading/broker_connectors.hpp"
#include "core/state/broker.hpp"

namespace orvane::app {

// The caller shares ownership, so a disconnect meanwhile does not destroy the broker under it.
runtime::Task<runtime::Result<std::shared_ptr<core::Broker>, std::string>> take_broker(SharedAppState& state) {
  std::shared_ptr<core::Broker> broker = state.broker.broker_client();
  if (!broker) co_return runtime::unexpected(std::string(kNotConnected));
  co_return broker;
}

std::string_view broker_label(core::BrokerType type) {
  return broker_connector(type).label;
}

std::string connected_status(core::BrokerType type) { return std::string(broker_label(type)) + ": Connected"; }

}  // namespace orvane::app
