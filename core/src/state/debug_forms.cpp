/*
 * Builds the quoted, list and optional forms used in trace lines, with None for an absent value
 * and Some(...) around a present one.
 */
#include "debug_forms.hpp"

#include "core/json/text_writer.hpp"
#include "runtime/text/quoted_text.hpp"
#include "runtime/text/shortest_float.hpp"

namespace orvane::core {

// The text is cleaned first, so the quoting gets valid UTF-8 whatever bytes came in.
std::string debug_quoted(std::string_view raw) {
  return runtime::text::quoted(json::sanitize_utf8(raw));
}

std::string debug_text_list(const std::vector<std::string>& texts) {
  std::string out = "[";
  // The separator precedes every item but the first; an empty list gives [].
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
