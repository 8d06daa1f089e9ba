#include "debug_forms.hpp"

#include <fmt/format.h>

#include "core/json/text_writer.hpp"
#include "runtime/text/shortest_float.hpp"

namespace orvane::core {

std::string debug_quoted(std::string_view raw) {
  const std::string text = json::sanitize_utf8(raw);
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string debug_text_list(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_quoted(texts[i]);
  }
  out += ']';
  return out;
}

}  // namespace orvane::core

namespace orvane::core::detail {

std::string optional_text(const std::optional<std::string>& text) {
  return text ? "Some(" + debug_quoted(*text) + ")" : "None";
}

std::string optional_float(const std::optional<double>& value) {
  if (!value) return "None";
  return "Some(" + runtime::text::shortest(*value, runtime::text::FloatForm::Json) + ")";
}

}  // namespace orvane::core::detail
