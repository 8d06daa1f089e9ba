#pragma once
// A JSON value kept exactly as it came (a position's takeProfit, an order's instruments object), stored as
// its compact text with object keys in ascending byte order. Keeping the text, not a DOM, means writing a
// snapshot only copies bytes, and headers that carry such a field need not include nlohmann's json.hpp.
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace orvane::core::json {

class JsonValue {
 public:
  JsonValue() = default;  // null
  // Never fails: strings with invalid UTF-8 are repaired with U+FFFD.
  static JsonValue from(const nlohmann::json& value);

  // Compact JSON text, object keys in ascending byte order.
  const std::string& text() const { return text_; }
  nlohmann::json value() const;

  bool operator==(const JsonValue&) const = default;

 private:
  explicit JsonValue(std::string text) : text_(std::move(text)) {}
  std::string text_ = "null";
};

}  // namespace orvane::core::json
