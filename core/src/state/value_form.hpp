/*
 * Turns a value into a nlohmann::json tree by overload choice: scalars map straight across, while
 * containers and records call to_value again on what they hold. A record goes through
 * visit_fields, which passes each key and value to a ValueFields collector, and take() then hands
 * over the finished object.
 */
#pragma once
// Building the value form (a nlohmann::json, keys in ascending byte order) of any field, over the same
// visit_fields lists as the text form. Private to the core's JSON writers.
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/json_value.hpp"
#include "core/json/text_writer.hpp"
#include "core/state/records.hpp"
#include "text_form.hpp"

namespace orvane::core::detail {

// Repaired here, so a later dump() of the answer never meets invalid UTF-8 and throws.
inline nlohmann::json to_value(const std::string& v) {
  if (json::is_valid_utf8(v)) return v;
  return json::sanitize_utf8(v);
}
// JSON has no NaN or infinity, so a non-finite number becomes null.
inline nlohmann::json to_value(double v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(); }
inline nlohmann::json to_value(std::int64_t v) { return v; }
inline nlohmann::json to_value(std::int32_t v) { return v; }
inline nlohmann::json to_value(std::uint64_t v) { return v; }
inline nlohmann::json to_value(std::uint32_t v) { return v; }
inline nlohmann::json to_value(bool v) { return v; }
inline nlohmann::json to_value(const json::JsonValue& v) { return v.value(); }
inline nlohmann::json to_value(ShortLocateStatus v) { return to_json_name(v); }
// These templates are declared before any is defined because standard types bring no lookup into
// this namespace: a vector of optional doubles finds the optional overload only if it is already
// visible.
template <class T>
nlohmann::json to_value(const std::optional<T>& v);
template <class T>
nlohmann::json to_value(const std::vector<T>& v);
template <class T>
nlohmann::json to_value(const std::map<std::string, T>& v);
template <class T>
nlohmann::json to_value(const std::unordered_map<std::string, T>& v);
template <FieldRecord R>
nlohmann::json to_value(const R& record);

template <class T>
nlohmann::json to_value(const std::optional<T>& v) {
  return v ? to_value(*v) : nlohmann::json();
}

template <class T>
nlohmann::json to_value(const std::vector<T>& v) {
  // Starting from array() makes an empty vector [] and not null.
  auto array = nlohmann::json::array();
  for (const auto& element : v) array.push_back(to_value(element));
  return array;
}

template <class Map>
nlohmann::json to_value_map(const Map& m) {
  auto object = nlohmann::json::object();
  // Keys are repaired as well as values; if two become the same text, the one visited last wins.
  for (const auto& [key, value] : m) object[json::sanitize_utf8(key)] = to_value(value);
  return object;
}

template <class T>
nlohmann::json to_value(const std::map<std::string, T>& v) {
  return to_value_map(v);
}

template <class T>
nlohmann::json to_value(const std::unordered_map<std::string, T>& v) {
  return to_value_map(v);
}

class ValueFields {
 public:
  template <class T>
  void operator()(std::string_view key, const T& value) {
    // An empty optional still gets its key, with null. emplace keeps the first value should a key
    // repeat.
    object_.emplace(std::string(key), to_value(value));
  }
  // Moves the fields out, so call it once, after the visit.
  nlohmann::json take() { return nlohmann::json(std::move(object_)); }

 private:
  nlohmann::json::object_t object_;
};

template <FieldRecord R>
nlohmann::json to_value(const R& record) {
  ValueFields fields;
  visit_fields(record, fields);
  return fields.take();
}

}  // namespace orvane::core::detail
