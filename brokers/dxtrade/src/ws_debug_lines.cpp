#include "ws_debug_lines.hpp"

#include <nlohmann/json.hpp>

#include "core/json/json_value.hpp"
#include "core/json/text_writer.hpp"
#include "runtime/text/utf8.hpp"

namespace orvane::dxtrade::detail {

std::string raw_body(const nlohmann::json& body) { return core::json::JsonValue::from(body).text(); }

std::string first_chars(std::string_view text, std::size_t count) {
  std::string clean = core::json::sanitize_utf8(text);
  std::size_t at = 0;
  for (std::size_t chars = 0; at < clean.size() && chars < count; ++chars) {
    at += static_cast<std::size_t>(runtime::text::utf8_sequence(std::string_view(clean).substr(at)));
  }
  clean.resize(at);
  return clean;
}

}  // namespace orvane::dxtrade::detail
