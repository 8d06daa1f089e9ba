#pragma once
// The strict JSON reader: every record, command argument and wire message the program reads goes through it.
//
// nlohmann's own parser keeps the last of two equal keys and get<int32_t>() truncates out-of-range numbers;
// both would let a malformed or hostile payload through as a plausible value. This reader instead
//   * parses text with duplicate keys rejected ("duplicate field `x`") and a nesting limit (parse_strict);
//   * reads typed values out of a parsed value with exact type and range checks (read_string, read_i32, ...);
//   * reads records field by field with ObjectReader, in the manner of a serde derive: no key is required
//     unless asked for, unknown keys are skipped, null counts as missing for optional fields.
// Error texts follow serde's wording, which is what the front end and the logs show:
//   invalid type: string "abc", expected i64      invalid value: integer `3000000000`, expected i32
//   invalid type: map, expected struct Order      missing field `symbol`      duplicate field `orderId`
//
// Reading a record from text:
//   auto v = json::parse_strict(text);                 // ReadResult<nlohmann::json>
//   if (!v) return unexpected(v.error());
//   return read_thing(*v);
// Writing a reader for a record:
//   ReadResult<Thing> read_thing(const nlohmann::json& v) {
//     Thing t;
//     json::ObjectReader r(v, "struct Thing");
//     r.optional("name", t.name, json::read_string)
//      .required("count", t.count, json::read_i64)
//      .optional("tags", t.tags, json::list_of(json::read_string));
//     if (auto done = std::move(r).finish(); !done) return unexpected(done.error());
//     return t;
//   }
// Only json_fwd.hpp is included, so this header is cheap; callers that hold a nlohmann::json include
// <nlohmann/json.hpp> themselves.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/json/json_value.hpp"
#include "runtime/result.hpp"

namespace orvane::core::json {

// What went wrong while reading: the whole message, ready to show ("JSON error: {}" wraps it).
struct ReadError {
  std::string message;
  bool operator==(const ReadError&) const = default;
};

template <class T>
using ReadResult = runtime::Result<T, ReadError>;

struct ParseOptions {
  // A key given twice in one object fails the parse with "duplicate field `key`". Turn off only for peers
  // whose messages are known to repeat keys; the last value then wins, as with nlohmann's parser.
  bool reject_duplicate_keys = true;
  // Deeper nesting fails with "recursion limit exceeded" instead of exhausting the stack later on.
  std::size_t max_depth = 128;
};

// Parses one JSON document (nothing but white space may follow it). Strings must be valid UTF-8. Syntax
// errors carry the place: "parse error at line 1, column 5: syntax error while parsing value - invalid
// literal; last read: 'tru,'".
ReadResult<nlohmann::json> parse_strict(std::string_view text, ParseOptions options = {});

// How a value is named in type errors: null, boolean `true`, integer `3`, floating point `3.5`,
// string "abc", sequence, map.
std::string describe(const nlohmann::json& value);
// "invalid type: {describe(value)}, expected {expected}".
ReadError invalid_type(const nlohmann::json& value, std::string_view expected);

// Typed readers of one value. Each fails with invalid_type (or "invalid value" for a number out of range).
// Integers must be written without fraction or exponent: 3.0 and 1e3 are floats and fail an integer read.
ReadResult<std::string> read_string(const nlohmann::json& value);
ReadResult<bool> read_bool(const nlohmann::json& value);
ReadResult<std::int64_t> read_i64(const nlohmann::json& value);
ReadResult<std::int32_t> read_i32(const nlohmann::json& value);
ReadResult<std::uint64_t> read_u64(const nlohmann::json& value);
ReadResult<std::uint32_t> read_u32(const nlohmann::json& value);
ReadResult<std::uint16_t> read_u16(const nlohmann::json& value);
ReadResult<double> read_f64(const nlohmann::json& value);  // any JSON number
ReadResult<JsonValue> read_json_value(const nlohmann::json& value);  // any value, kept unchanged
// An object whose values are all strings.
ReadResult<std::map<std::string, std::string>> read_string_map(const nlohmann::json& value);

// Field readers that never fail on a well-formed value (their results are simply absent instead):
// any value as text: a string as it is, a number as its decimal text (12345, 12.5), true/false, arrays and
// objects as compact JSON with keys in ascending byte order; null gives nothing.
std::optional<std::string> lenient_text_field(const nlohmann::json& value);
// Any number as a double; every other type gives nothing.
std::optional<double> lenient_number_field(const nlohmann::json& value);

template <class Read>
using read_value_t = typename std::invoke_result_t<Read, const nlohmann::json&>::value_type;

// Calls `each` on every element of an array, in order, stopping at its first error. Not an array:
// invalid_type(value, "a sequence").
ReadResult<void> for_each_element(const nlohmann::json& value,
                                  const std::function<ReadResult<void>(const nlohmann::json&)>& each);
// Calls `each` on every member of an object, in ascending key order. Not an object: invalid_type with
// `expected` (e.g. "a map").
ReadResult<void> for_each_member(
    const nlohmann::json& value, std::string_view expected,
    const std::function<ReadResult<void>(const std::string&, const nlohmann::json&)>& each);

// A reader of a JSON array whose elements are read by `read_element`: list_of(read_order).
template <class Read>
auto list_of(Read read_element) {
  return [read_element](const nlohmann::json& value) -> ReadResult<std::vector<read_value_t<Read>>> {
    std::vector<read_value_t<Read>> out;
    auto done = for_each_element(value, [&](const nlohmann::json& element) -> ReadResult<void> {
      auto item = read_element(element);
      if (!item) return runtime::unexpected(std::move(item).error());
      out.push_back(std::move(*item));
      return {};
    });
    if (!done) return runtime::unexpected(std::move(done).error());
    return out;
  };
}

// Reads the fields of one record from a JSON object. The first failure is kept and every later call does
// nothing, so a reader can chain its fields and look at the outcome once, in finish().
class ObjectReader {
 public:
  // `expected` names the record in the type error when `value` is not an object ("struct Order").
  ObjectReader(const nlohmann::json& value, std::string_view expected);

  // Missing or null: `out` is left absent. Otherwise read by `read` (a ReadResult<T>(const json&) callable).
  template <class T, class Read>
  ObjectReader& optional(std::string_view key, std::optional<T>& out, Read&& read) {
    if (const nlohmann::json* v = present(key)) store(out, read(*v));
    return *this;
  }
  // Missing: "missing field `key`". Null is read like any other value (and fails unless `read` takes it).
  template <class T, class Read>
  ObjectReader& required(std::string_view key, T& out, Read&& read) {
    if (const nlohmann::json* v = member_or_missing(key)) store(out, read(*v));
    return *this;
  }
  // Missing or null: `out` keeps what it holds (its default).
  template <class T, class Read>
  ObjectReader& with_default(std::string_view key, T& out, Read&& read) {
    if (const nlohmann::json* v = present(key)) store(out, read(*v));
    return *this;
  }
  // For field readers that cannot fail and answer an optional (lenient_text_field, lenient_number_field).
  template <class T>
  ObjectReader& lenient(std::string_view key, std::optional<T>& out,
                        std::optional<T> (*read)(const nlohmann::json&)) {
    if (const nlohmann::json* v = present(key)) out = read(*v);
    return *this;
  }

  bool ok() const { return !error_.has_value(); }
  ReadResult<void> finish() &&;

 private:
  // The member's value when it exists and is not null, else nullptr; nullptr as well after an error.
  const nlohmann::json* present(std::string_view key);
  // The member's value; nullptr and a "missing field" error when it does not exist.
  const nlohmann::json* member_or_missing(std::string_view key);

  template <class Out, class T>
  void store(Out& out, ReadResult<T>&& result) {
    if (result) {
      out = std::move(*result);
    } else {
      error_ = std::move(result).error();
    }
  }

  const nlohmann::json* object_ = nullptr;  // null once a type error is recorded
  std::optional<ReadError> error_;
};

}  // namespace orvane::core::json
