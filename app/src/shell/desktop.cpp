/*
 * Serves events given as JSON text on a desktop that takes parsed payloads: the text is parsed
 * without exceptions, then passed to the other emit overload.
 */
#include "app/desktop.hpp"

namespace orvane::app {

core::EmitResult Desktop::emit(std::string_view event, std::string payload_json, const core::EventTarget& target) {
  auto payload = nlohmann::ordered_json::parse(payload_json, nullptr, false);
  if (payload.is_discarded()) {
    return runtime::unexpected("event " + std::string(event) + ": the payload is not one JSON value");
  }
  emit(event, std::move(payload), target.label());
  return {};
}

}  // namespace orvane::app
