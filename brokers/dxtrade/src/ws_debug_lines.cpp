/*
 * Forwards to core's JSON text form and the runtime's character-wise cut, keeping both headers out
 * of the files that log.
 */
#include "ws_debug_lines.hpp"

#include <nlohmann/json.hpp>

#include "core/json/json_value.hpp"
#include "runtime/text/excerpt.hpp"

namespace orvane::dxtrade::detail {

std::string raw_body(const nlohmann::json& body) { return core::json::JsonValue::from(body).text(); }

std::string first_chars(std::string_view text, std::size_t count) { return runtime::text::leading_chars(text, count); }

}  // namespace orvane::dxtrade::detail
