#include "core/json/json_value.hpp"

#include <nlohmann/json.hpp>

namespace orvane::core::json {

JsonValue JsonValue::from(const nlohmann::json& value) {
  return JsonValue(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

nlohmann::json JsonValue::value() const {
  // The text came from dump(), so it always parses; a failure would only mean memory exhaustion.
  return nlohmann::json::parse(text_, nullptr, /*allow_exceptions=*/false);
}

}  // namespace orvane::core::json
