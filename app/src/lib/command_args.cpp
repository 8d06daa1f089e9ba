/*
 * Reads JSON command arguments into C++ values and words the errors for those that do not fit.
 * Each ArgReader checks the JSON type before converting, because get() would throw on some
 * mismatches and silently convert between number types. A wrong type is reported through
 * invalid_type, an integer outside the target's range through invalid_value, and both describe the
 * value with describe_json_value.
 */
#include "app/command_args.hpp"

#include <fmt/format.h>

#include <limits>

namespace orvane::app {

std::string describe_json_value(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.dump());
    case nlohmann::json::value_t::number_float:
      // dump() keeps the fractional part of whole values ("1.0"), as the reader's own texts do.
      return fmt::format("floating point `{}`", value.dump());
    case nlohmann::json::value_t::string:
      // Dumping quotes and escapes the text. The replace handler substitutes U+FFFD for ill-formed
      // UTF-8, where the default handler would throw while the error is being worded.
      return fmt::format("string {}", value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    // Binary and discarded values end up here.
    default:
      return "value";
  }
}

std::string invalid_type(const nlohmann::json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected);
}

std::string invalid_value(const nlohmann::json& value, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe_json_value(value), expected);
}

std::string missing_key_error(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string invalid_args_error(std::string_view command, std::string_view key, std::string_view description) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, description);
}

runtime::Result<std::string, std::string> ArgReader<std::string>::read(const nlohmann::json& v) {
  if (!v.is_string()) return runtime::unexpected(invalid_type(v, "a string"));
  return v.get<std::string>();
}

runtime::Result<double, std::string> ArgReader<double>::read(const nlohmann::json& v) {
  // Integers pass too, so 5 reads as 5.0; above 2^53 they may lose precision.
  if (!v.is_number()) return runtime::unexpected(invalid_type(v, "f64"));
  return v.get<double>();
}

runtime::Result<std::uint64_t, std::string> ArgReader<std::uint64_t>::read(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // A json value built from a signed C++ integer stays signed even when positive, so the sign is
  // checked here: -1 gives "invalid value: integer `-1`, expected u64". A float such as 1.0 is
  // refused by type.
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i < 0) return runtime::unexpected(invalid_value(v, "u64"));
    return static_cast<std::uint64_t>(i);
  }
  return runtime::unexpected(invalid_type(v, "u64"));
}

runtime::Result<std::int64_t, std::string> ArgReader<std::int64_t>::read(const nlohmann::json& v) {
  // is_number_integer() is also true for unsigned values. They are kept out of this branch because
  // 9223372036854775808 would wrap to a negative number instead of reaching the range check below.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return runtime::unexpected(invalid_value(v, "i64"));
    }
    return static_cast<std::int64_t>(u);
  }
  return runtime::unexpected(invalid_type(v, "i64"));
}

runtime::Result<bool, std::string> ArgReader<bool>::read(const nlohmann::json& v) {
  if (!v.is_boolean()) return runtime::unexpected(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

runtime::Result<std::vector<std::string>, std::string> ArgReader<std::vector<std::string>>::read(
    const nlohmann::json& v) {
  if (!v.is_array()) return runtime::unexpected(invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    auto s = ArgReader<std::string>::read(item);
    // The first element that is not a string ends the read, and its error does not say which
    // position it had. An empty array gives an empty list.
    if (!s) return runtime::unexpected(std::move(s).error());
    out.push_back(std::move(*s));
  }
  return out;
}

}  // namespace orvane::app
