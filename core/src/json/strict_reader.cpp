/*
 * Parses JSON text into an nlohmann tree and turns its nodes into typed values, or into a
 * ReadError that says what was found and what was expected. Repeated keys take one of two paths:
 * parse_strict can fail on them while parsing, whereas read_text_with notes them in a list that
 * the thread-local pointer exposes while its callback runs. for_each_member and ObjectReader look
 * there through repeated_key before they hand out members. An ObjectReader keeps its first error
 * to itself, so a record asks for its fields in array order and learns of failure from finish,
 * called last.
 */
#include "core/json/strict_reader.hpp"

#include <limits>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json/text_writer.hpp"
#include "runtime/json/parse_json.hpp"

namespace orvane::core::json {
namespace {

using nlohmann::json;

// The objects of one text being read by read_text that repeated a key, each with the first key it repeated.
// Objects are named by their object_t, which stays where it is when its json node moves (arrays grow).
// An object whose repeated key replaced an object value may leave a stale entry behind for an address that a
// later object reuses; that later object then sits inside the marked one, which fails first wherever it is
// read, and is never read when the marked one is skipped or kept whole.
struct RepeatedKeys {
  // The addresses are only compared, never followed, and the key is a copy, so an entry can be
  // reported whatever became of its object.
  std::vector<std::pair<const json::object_t*, std::string>> entries;
};

// The text that read_text is reading on this thread, if any: records and maps are read through plain
// json references, so this is how their readers learn what the parser saw.
thread_local const RepeatedKeys* t_repeated = nullptr;

// Only the first repeated key of an object is kept: {"a":1,"a":2,"b":3,"b":4} leaves one entry,
// for "a".
void note_repeated(RepeatedKeys& repeated, const json::object_t& object, const std::string& key) {
  for (const auto& entry : repeated.entries) {
    if (entry.first == &object) return;
  }
  repeated.entries.emplace_back(&object, key);
}

// For a number of the right type that does not fit, unlike invalid_type: 70000 read as u16 gives
// "invalid value: integer `70000`, expected u16".
ReadError out_of_range(const json& value, std::string_view expected) {
  return ReadError{fmt::format("invalid value: {}, expected {}", describe(value), expected)};
}

template <class Int>
ReadResult<Int> read_integer(const json& value, std::string_view expected) {
  // Must come before the is_number_integer test, which is also true for unsigned nodes:
  // 18446744073709551615 fetched as a signed integer would turn into -1. The parser stores
  // non-negative integers as unsigned.
  if (value.is_number_unsigned()) {
    const auto v = value.get<json::number_unsigned_t>();
    // Both sides are unsigned here, so a signed Int brings no sign conversion: for i32 the limit
    // is 2147483647 and 2147483648 fails.
    if (v > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
      return runtime::unexpected(out_of_range(value, expected));
    }
    return static_cast<Int>(v);
  }
  if (value.is_number_integer()) {
    const auto v = value.get<json::number_integer_t>();
    if constexpr (std::is_signed_v<Int>) {
      if (v < std::numeric_limits<Int>::min() || v > std::numeric_limits<Int>::max()) {
        return runtime::unexpected(out_of_range(value, expected));
      }
    } else {
      // The sign is tested first because the cast would turn -1 into 18446744073709551615, which a
      // u64 would accept.
      if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<Int>::max()) {
        return runtime::unexpected(out_of_range(value, expected));
      }
    }
    return static_cast<Int>(v);
  }
  // Floating point nodes end here too, so 1.0 is refused as an integer rather than truncated.
  return runtime::unexpected(invalid_type(value, expected));
}

// The callback decides what a repeated key means: a returned message refuses the text, an empty
// optional lets parsing go on. A null callback leaves repeats unreported.
ReadResult<json> parse_with(std::string_view text, const ParseOptions& options,
                            std::function<std::optional<std::string>(const json::object_t&, const std::string&)>
                                on_repeated_key) {
  auto parsed = runtime::json::parse_json(text, {.max_depth = options.max_depth,
                                                 .on_repeated_key = std::move(on_repeated_key)});
  if (!parsed) return runtime::unexpected(ReadError{std::move(parsed).error()});
  // Moving the tree hands over its object_t nodes without copying them, which keeps the addresses
  // noted during the parse valid for repeated_key.
  return std::move(*parsed);
}

}  // namespace

ReadResult<json> parse_strict(std::string_view text, ParseOptions options) {
  if (!options.reject_duplicate_keys) return parse_with(text, options, nullptr);
  return parse_with(text, options, [](const json::object_t&, const std::string& key) -> std::optional<std::string> {
    return fmt::format("duplicate field `{}`", key);
  });
}

namespace detail {

// The noted addresses mean something only while this tree lives, so everything that must see
// repeated keys has to be read inside the callback.
ReadResult<void> read_text_with(std::string_view text, ParseOptions options,
                                const std::function<ReadResult<void>(json&)>& read) {
  // A repeated key is noted and its last value kept, whatever the options say: only the objects read as
  // records or maps fail for it.
  RepeatedKeys repeated;
  auto value = parse_with(text, options, [&repeated](const json::object_t& object, const std::string& key) {
    note_repeated(repeated, object, key);
    return std::optional<std::string>();
  });
  if (!value) return runtime::unexpected(std::move(value).error());
  // Puts the outer pointer back on every way out, exceptions included, so a read nested inside
  // another on the same thread does not hide the outer list afterwards. It is declared after the
  // list and the tree and so is destroyed before them; a failed parse returns before the pointer
  // is touched.
  struct Restore {
    const RepeatedKeys* outer;
    ~Restore() { t_repeated = outer; }
  } restore{std::exchange(t_repeated, &repeated)};
  return read(*value);
}

}  // namespace detail

// The returned view points into the active list and must not outlive the read_text_with call that
// owns it. Outside such a call the answer is always empty. The is_object test guards get_ref,
// which throws on another type.
std::optional<std::string_view> repeated_key(const json& object) {
  if (t_repeated == nullptr || t_repeated->entries.empty() || !object.is_object()) return std::nullopt;
  const auto* target = &object.get_ref<const json::object_t&>();
  for (const auto& [where, key] : t_repeated->entries) {
    if (where == target) return std::string_view(key);
  }
  return std::nullopt;
}

// Scalars are shown with their value, containers by kind alone, so a message stays short however
// large the array or object is.
std::string describe(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", value.get<json::number_integer_t>());
    case json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<json::number_unsigned_t>());
    case json::value_t::number_float: {
      std::string number;
      append_double(number, value.get<double>());
      return fmt::format("floating point `{}`", number);
    }
    case json::value_t::string: {
      std::string quoted;
      append_string(quoted, value.get_ref<const json::string_t&>());
      return "string " + quoted;
    }
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    case json::value_t::binary: return "byte array";
    case json::value_t::discarded: break;
  }
  return "value";
}

// Reading 3 as a bool gives "invalid type: integer `3`, expected a boolean".
ReadError invalid_type(const json& value, std::string_view expected) {
  return ReadError{fmt::format("invalid type: {}, expected {}", describe(value), expected)};
}

ReadResult<std::string> read_string(const json& value) {
  if (!value.is_string()) return runtime::unexpected(invalid_type(value, "a string"));
  return value.get_ref<const json::string_t&>();
}

// Nothing is converted: 0, 1 and "true" are all refused.
ReadResult<bool> read_bool(const json& value) {
  if (!value.is_boolean()) return runtime::unexpected(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

// The name passed along is what both kinds of error print after "expected"; the range comes from
// the template type alone, so the two must agree.
ReadResult<std::int64_t> read_i64(const json& value) { return read_integer<std::int64_t>(value, "i64"); }
ReadResult<std::int32_t> read_i32(const json& value) { return read_integer<std::int32_t>(value, "i32"); }
ReadResult<std::uint64_t> read_u64(const json& value) { return read_integer<std::uint64_t>(value, "u64"); }
ReadResult<std::uint32_t> read_u32(const json& value) { return read_integer<std::uint32_t>(value, "u32"); }
ReadResult<std::uint16_t> read_u16(const json& value) { return read_integer<std::uint16_t>(value, "u16"); }

// Integers are accepted as well: 3 becomes 3.0, and one beyond 2^53 may be rounded to a
// neighbouring double.
ReadResult<double> read_f64(const json& value) {
  if (!value.is_number()) return runtime::unexpected(invalid_type(value, "f64"));
  return value.get<double>();
}

ReadResult<JsonValue> read_json_value(const json& value) { return JsonValue::from(value); }

// A repeated key fails before any entry is read, and the first value that is not a string drops
// the entries gathered so far.
ReadResult<std::map<std::string, std::string>> read_string_map(const json& value) {
  std::map<std::string, std::string> out;
  auto done = for_each_member(value, "a map", [&](const std::string& key, const json& v) -> ReadResult<void> {
    auto text = read_string(v);
    if (!text) return runtime::unexpected(std::move(text).error());
    out.emplace(key, std::move(*text));
    return {};
  });
  if (!done) return runtime::unexpected(std::move(done).error());
  return out;
}

// Has no error path: null gives no value, 12 gives "12", true gives "true", and a string comes
// back without quotes.
std::optional<std::string> lenient_text_field(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
    case json::value_t::discarded: return std::nullopt;
    case json::value_t::string: return value.get_ref<const json::string_t&>();
    case json::value_t::boolean: return value.get<bool>() ? "true" : "false";
    case json::value_t::number_integer: return std::to_string(value.get<json::number_integer_t>());
    case json::value_t::number_unsigned: return std::to_string(value.get<json::number_unsigned_t>());
    case json::value_t::number_float: {
      std::string number;
      append_double(number, value.get<double>());
      return number;
    }
    // Arrays and objects become compact JSON on one line. The replace handler matters because dump
    // otherwise throws on invalid UTF-8.
    default: return value.dump(-1, ' ', false, json::error_handler_t::replace);
  }
}

// Numeric text such as "12" is not parsed; it gives no value, like null.
std::optional<double> lenient_number_field(const json& value) {
  if (!value.is_number()) return std::nullopt;
  return value.get<double>();
}

// Stops at the first failure and passes that error on unchanged. An empty array succeeds without a
// call.
ReadResult<void> for_each_element(const json& value,
                                  const std::function<ReadResult<void>(const json&)>& each) {
  if (!value.is_array()) return runtime::unexpected(invalid_type(value, "a sequence"));
  for (const auto& element : value) {
    if (auto r = each(element); !r) return r;
  }
  return {};
}

// The repeated key is checked before the loop, so the callback sees no member of such an object.
// Members come in key order, not in the order of the text.
ReadResult<void> for_each_member(const json& value, std::string_view expected,
                                 const std::function<ReadResult<void>(const std::string&, const json&)>& each) {
  if (!value.is_object()) return runtime::unexpected(invalid_type(value, expected));
  if (auto key = repeated_key(value)) {
    return runtime::unexpected(ReadError{fmt::format("duplicate field `{}`", *key)});
  }
  for (const auto& [key, member] : value.get_ref<const json::object_t&>()) {
    if (auto r = each(key, member); !r) return r;
  }
  return {};
}

// Leaves either a source to read from or an error; an object with a repeated key has both, and the
// error wins in member and finish.
ObjectReader::ObjectReader(const json& value, std::string_view expected, RecordForm form) : expected_(expected) {
  if (value.is_object()) {
    object_ = &value;
    if (auto key = repeated_key(value)) error_ = ReadError{fmt::format("duplicate field `{}`", *key)};
  } else if (value.is_array() && form == RecordForm::ObjectOrArray) {
    array_ = &value;
  } else {
    error_ = invalid_type(value, expected);
  }
}

// Each call stands for one field of the record, so a field must be asked for exactly once and in
// array order. The counter advances even after an error or past the end, because finish needs the
// full number of fields.
const json* ObjectReader::member(std::string_view key) {
  const std::size_t index = fields_++;
  // Has to precede the look-ups below: after a type error both object_ and array_ are null.
  if (error_ || ended_early_) return nullptr;
  if (array_ != nullptr) {
    const auto& elements = array_->get_ref<const json::array_t&>();
    return index < elements.size() ? &elements[index] : nullptr;
  }
  const auto& object = object_->get_ref<const json::object_t&>();
  auto found = object.find(key);
  return found == object.end() ? nullptr : &found->second;
}

// Treats an explicit null like an absent field. Needed has an effect only on arrays: for [1], a
// needed second field marks the array as too short, while [1,null] does not.
const json* ObjectReader::present(std::string_view key, ArrayElement element) {
  const json* v = element == ArrayElement::Needed && array_ != nullptr ? member_or_missing(key) : member(key);
  return v != nullptr && !v->is_null() ? v : nullptr;
}

// A null counts as found here and is returned as a node. Only the first missing field of an object
// is recorded, since later calls see error_ set.
const json* ObjectReader::member_or_missing(std::string_view key) {
  const json* v = member(key);
  if (v == nullptr && !error_ && !ended_early_) {
    if (array_ != nullptr) {
      // The message waits for finish, because it names the total number of fields, which is not
      // known until the last one was asked for.
      ended_early_ = true;
    } else {
      error_ = ReadError{fmt::format("missing field `{}`", key)};
    }
  }
  return v;
}

// Consumes the reader, as the error is moved out. An array of 2 elements for a record of 3 fields
// gives "invalid length 2, expected ... with 3 elements".
ReadResult<void> ObjectReader::finish() && {
  if (error_) return runtime::unexpected(std::move(*error_));
  if (array_ != nullptr) {
    const std::size_t length = array_->size();
    if (ended_early_) {
      return runtime::unexpected(ReadError{fmt::format("invalid length {}, expected {} with {} element{}", length,
                                                       expected_, fields_, fields_ == 1 ? "" : "s")});
    }
    // Extra array elements fail, for instance 4 for 3 fields, whereas object members nobody asked
    // for pass unreported.
    if (length > fields_) {
      return runtime::unexpected(
          ReadError{fmt::format("invalid length {}, expected fewer elements in array", length)});
    }
  }
  return {};
}

}  // namespace orvane::core::json
