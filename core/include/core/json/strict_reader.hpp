#pragma once
// The strict JSON reader: every record, command argument and wire message the program reads goes through it.
//
// nlohmann's own parser keeps the last of two equal keys and get<int32_t>() truncates out-of-range numbers;
// both would let a malformed or hostile payload through as a plausible value. This reader instead
//   * parses text with duplicate keys rejected ("duplicate field `x`") and a nesting limit (parse_strict);
//   * reads one record straight from text (read_text), where a repeated key fails only the object that is
//     read as a record or a map, never a value the record skips or keeps whole;
//   * reads typed values out of a parsed value with exact type and range checks (read_string, read_i32, ...);
//   * reads records field by field with ObjectReader, in the manner of a serde derive: no key is required
//     unless asked for, unknown keys are skipped, null counts as missing for optional fields.
// Error texts follow serde's wording, which is what the front end and the logs show:
//   invalid type: string "abc", expected i64      invalid value: integer `3000000000`, expected i32
//   invalid type: map, expected struct Order      missing field `symbol`      duplicate field `orderId`
//
// Reading a record from text:
//   return json::read_text(text, read_thing);          // ReadResult<Thing>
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

// Reads one record straight from JSON text: the text is parsed (nothing but white space may follow it) and
// `read` runs on the value, which it may take apart (it is dropped afterwards). A key given twice in one object
// fails the read with "duplicate field `key`" when that object is read as a record (ObjectReader) or a map
// (for_each_member); inside a value that the record skips or keeps as it came (a JsonValue, a lenient text), the
// last value stands, as it does in every value parsed beforehand. A peer's unknown or opaque data can then hold
// what it likes without costing the whole record. Of the options only the nesting limit applies here.
template <class Read>
auto read_text(std::string_view text, Read&& read, ParseOptions options = {})
    -> std::invoke_result_t<Read, nlohmann::json&>;

// For a reader written by hand inside read_text: the first key that `object` repeated in the text, if any.
// Always nothing for a value that did not come from the text being read.
std::optional<std::string_view> repeated_key(const nlohmann::json& object);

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

// Whether a record may also come as a JSON array of its values in field order (some peers send records so).
enum class RecordForm { Object, ObjectOrArray };
// For an optional field in the array form: whether the array may end before it (the field is then absent) or
// must hold an element for it, null or not (a length error otherwise), as required fields must.
enum class ArrayElement { MayEnd, Needed };

// Reads the fields of one record from a JSON object. The first failure is kept and every later call does
// nothing, so a reader can chain its fields and look at the outcome once, in finish().
//
// In the array form the calls must come in field order: the n-th call reads the n-th element, an element
// missing at the end counts as a missing key, and finish() fails an array longer than the record
// ("invalid length 4, expected fewer elements in array") or one that ended before a required field
// ("invalid length 1, expected struct WsEnvelope with 3 elements").
class ObjectReader {
 public:
  // `expected` names the record in the type error when `value` is not an object ("struct Order").
  ObjectReader(const nlohmann::json& value, std::string_view expected, RecordForm form = RecordForm::Object);

  // Missing or null: `out` is left absent. Otherwise read by `read` (a ReadResult<T>(const json&) callable).
  template <class T, class Read>
  ObjectReader& optional(std::string_view key, std::optional<T>& out, Read&& read,
                         ArrayElement element = ArrayElement::MayEnd) {
    if (const nlohmann::json* v = present(key, element)) store(out, read(*v));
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
  // Missing: `out` keeps what it holds (its default). Null is read like any other value, so it fails unless
  // `read` takes it: a peer's field that may be left out but, when sent, must be of its kind.
  template <class T, class Read>
  ObjectReader& defaulted(std::string_view key, T& out, Read&& read) {
    if (const nlohmann::json* v = member(key)) store(out, read(*v));
    return *this;
  }
  // For field readers that cannot fail and answer an optional (lenient_text_field, lenient_number_field).
  template <class T>
  ObjectReader& lenient(std::string_view key, std::optional<T>& out,
                        std::optional<T> (*read)(const nlohmann::json&)) {
    if (const nlohmann::json* v = present(key)) out = read(*v);
    return *this;
  }

  bool ok() const { return !error_.has_value() && !ended_early_; }
  ReadResult<void> finish() &&;

 private:
  // The member's value when it exists and is not null, else nullptr; nullptr as well after an error. With
  // ArrayElement::Needed, an array form that ends before the field fails as for a required one.
  const nlohmann::json* present(std::string_view key, ArrayElement element = ArrayElement::MayEnd);
  // The member's value, null included, or nullptr when it does not exist or after an error.
  const nlohmann::json* member(std::string_view key);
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
  const nlohmann::json* array_ = nullptr;   // the array form: object_ is null then
  std::string_view expected_;
  std::size_t fields_ = 0;    // field calls so far: the next element's index in the array form
  bool ended_early_ = false;  // the array ended before an element that had to be there
  std::optional<ReadError> error_;
};

namespace detail {
ReadResult<void> read_text_with(std::string_view text, ParseOptions options,
                                const std::function<ReadResult<void>(nlohmann::json&)>& read);
}  // namespace detail

template <class Read>
auto read_text(std::string_view text, Read&& read, ParseOptions options)
    -> std::invoke_result_t<Read, nlohmann::json&> {
  std::optional<typename std::invoke_result_t<Read, nlohmann::json&>::value_type> out;
  auto done = detail::read_text_with(text, options, [&](nlohmann::json& value) -> ReadResult<void> {
    auto record = read(value);
    if (!record) return runtime::unexpected(std::move(record).error());
    out.emplace(std::move(*record));
    return {};
  });
  if (!done) return runtime::unexpected(std::move(done).error());
  return std::move(*out);
}

}  // namespace orvane::core::json
