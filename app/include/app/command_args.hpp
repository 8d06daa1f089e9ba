#pragma once
// Reading one command argument from the call's JSON object by its camel-case key, with the JSON types the front
// end must send. A missing key and a value of the wrong type are refused before the body runs, with the texts
// "command {} missing required key {}" and "invalid args `{}` for command `{}`: {}".
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"

namespace orvane::app {

// How a JSON value reads as T: `read` gives the value or the reader's description of the mismatch
// ("invalid type: string \"5\", expected f64"). Specialise it for a record argument (object X).
template <class T>
struct ArgReader;

// The JSON reader's words for a value that does not fit: "string \"5\"", "integer `-1`", "floating point `10.5`",
// "boolean `true`", "null", "sequence", "map".
std::string describe_json_value(const nlohmann::json& value);
std::string invalid_type(const nlohmann::json& value, std::string_view expected);
std::string invalid_value(const nlohmann::json& value, std::string_view expected);

std::string missing_key_error(std::string_view command, std::string_view key);
std::string invalid_args_error(std::string_view command, std::string_view key, std::string_view description);

template <>
struct ArgReader<std::string> {
  static runtime::Result<std::string, std::string> read(const nlohmann::json& v);
};
// number: any JSON number, whole or fractional.
template <>
struct ArgReader<double> {
  static runtime::Result<double, std::string> read(const nlohmann::json& v);
};
// unsigned integer: a whole number from 0 up.
template <>
struct ArgReader<std::uint64_t> {
  static runtime::Result<std::uint64_t, std::string> read(const nlohmann::json& v);
};
// whole number: a whole number that fits a signed 64-bit integer.
template <>
struct ArgReader<std::int64_t> {
  static runtime::Result<std::int64_t, std::string> read(const nlohmann::json& v);
};
template <>
struct ArgReader<bool> {
  static runtime::Result<bool, std::string> read(const nlohmann::json& v);
};
template <>
struct ArgReader<std::vector<std::string>> {
  static runtime::Result<std::vector<std::string>, std::string> read(const nlohmann::json& v);
};
// The raw value, for a body that reads it itself.
template <>
struct ArgReader<nlohmann::json> {
  static runtime::Result<nlohmann::json, std::string> read(const nlohmann::json& v) { return v; }
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Looks the key up and converts it. An optional argument may be missing or null; a required one given as null
// is a wrong type, not a missing key. A non-object arguments value has no keys.
template <class T>
runtime::Result<T, std::string> read_arg(std::string_view command, const nlohmann::json& args, std::string_view key) {
  const nlohmann::json* value = nullptr;
  if (args.is_object()) {
    if (auto it = args.find(key); it != args.end()) value = &*it;
  }
  if constexpr (IsOptional<T>::value) {
    if (value == nullptr || value->is_null()) return T{};
    auto inner = ArgReader<typename T::value_type>::read(*value);
    if (!inner) return runtime::unexpected(invalid_args_error(command, key, inner.error()));
    return T{std::move(*inner)};
  } else {
    if (value == nullptr) return runtime::unexpected(missing_key_error(command, key));
    auto read = ArgReader<T>::read(*value);
    if (!read) return runtime::unexpected(invalid_args_error(command, key, read.error()));
    return read;
  }
}

}  // namespace orvane::app
