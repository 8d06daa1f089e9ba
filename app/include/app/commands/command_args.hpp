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

#include "core/json/strict_reader.hpp"
#include "runtime/result.hpp"

namespace orvane::app {

// How a JSON value reads as T: `read` gives the value or the strict reader's description of the mismatch
// ("invalid type: string \"5\", expected f64"). A record argument (object X) specialises it from its reader:
//   template <> struct ArgReader<ConfigPayload> : ArgReaderFrom<ConfigPayload, &read_config_payload> {};
template <class T>
struct ArgReader;

// Adapts a strict reader, ReadResult<T>(const nlohmann::json&), to an argument type.
template <class T, auto Read>
struct ArgReaderFrom {
  static runtime::Result<T, std::string> read(const nlohmann::json& v) {
    auto r = Read(v);
    if (!r) return runtime::unexpected(std::move(r).error().message);
    return T(std::move(*r));
  }
};

std::string missing_key_error(std::string_view command, std::string_view key);
std::string invalid_args_error(std::string_view command, std::string_view key, std::string_view description);

// text
template <>
struct ArgReader<std::string> : ArgReaderFrom<std::string, &core::json::read_string> {};
// number: any JSON number, whole or fractional
template <>
struct ArgReader<double> : ArgReaderFrom<double, &core::json::read_f64> {};
// unsigned integer: a whole number from 0 up
template <>
struct ArgReader<std::uint64_t> : ArgReaderFrom<std::uint64_t, &core::json::read_u64> {};
// whole number: a whole number that fits a signed 64-bit integer
template <>
struct ArgReader<std::int64_t> : ArgReaderFrom<std::int64_t, &core::json::read_i64> {};
template <>
struct ArgReader<bool> : ArgReaderFrom<bool, &core::json::read_bool> {};
namespace detail {
core::json::ReadResult<std::vector<std::string>> read_string_list(const nlohmann::json& v);
}
// list of text
template <>
struct ArgReader<std::vector<std::string>> : ArgReaderFrom<std::vector<std::string>, &detail::read_string_list> {};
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
