/*
 * Builds the text by mutual recursion: text_map quotes each key and passes its value to map_value,
 * which either quotes a string or calls text_map again for a nested map. optional_map wraps the
 * same text for a map that may be absent.
 */
#pragma once
// How values are shown inside the "[state]" lines: texts quoted with escapes, optionals as None/Some(…),
// lists as ["a", "b"], maps as {"k": "v"}.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/state/debug_text.hpp"

namespace orvane::core::detail {

using core::debug_quoted;
std::string optional_text(const std::optional<std::string>& text);
std::string optional_float(const std::optional<double>& value);
inline std::string text_list(const std::vector<std::string>& texts) { return debug_text_list(texts); }

// Declared ahead because the map_value overloads call it with standard library types, for which
// argument lookup would not search this namespace.
template <class Map>
std::string text_map(const Map& map);

inline std::string map_value(const std::string& text) { return debug_quoted(text); }
template <class K, class V>
std::string map_value(const std::unordered_map<K, V>& nested) {
  return text_map(nested);
}
template <class K, class V>
std::string map_value(const std::map<K, V>& nested) {
  return text_map(nested);
}

template <class Map>
std::string text_map(const Map& map) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : map) {
    if (!first) out += ", ";
    first = false;
    out += debug_quoted(key);
    out += ": ";
    out += map_value(value);
  }
  out += '}';
  return out;
}

template <class Map>
std::string optional_map(const std::optional<Map>& map) {
  // A present but empty map gives "Some({})", so it stays distinct from None.
  return map ? "Some(" + text_map(*map) + ")" : "None";
}

}  // namespace orvane::core::detail
