/*
 * Appends values to a string as JSON, choosing the form by overload resolution at compile time.
 * Containers and optionals call write_text again for what they hold, and a record opens a
 * TextFields visitor that does so for each listed field, so nesting of any depth ends at the
 * scalar overloads. A field of a new type needs an overload here before its record can be written.
 */
#pragma once
// Writing any field of a record (or of a payload) in the text form: one overload per field type, records
// through their visit_fields list. Private to the core's JSON writers.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/json/json_value.hpp"
#include "core/json/text_writer.hpp"
#include "core/state/records.hpp"
#include "record_fields.hpp"

namespace orvane::core::detail {

// Exists only so that FieldRecord can test whether visit_fields accepts a type; it takes every
// field type, and the test never runs it.
struct AnyFieldVisitor {
  template <class T>
  void operator()(std::string_view, const T&) {}
};

// A type with a visit_fields list is written as an object of its fields.
template <class R>
concept FieldRecord = requires(const R& r, AnyFieldVisitor& v) { visit_fields(r, v); };

inline void write_text(std::string& out, const std::string& v) { json::append_string(out, v); }
inline void write_text(std::string& out, double v) { json::append_double(out, v); }
inline void write_text(std::string& out, std::int64_t v) { json::append_int(out, v); }
inline void write_text(std::string& out, std::int32_t v) { json::append_int(out, v); }
inline void write_text(std::string& out, std::uint64_t v) { json::append_uint(out, v); }
inline void write_text(std::string& out, std::uint32_t v) { json::append_uint(out, v); }
// A string literal would convert to bool sooner than to std::string, so text has to be passed as a
// std::string.
inline void write_text(std::string& out, bool v) { json::append_bool(out, v); }
// Appended as it stands, without quotes or escapes, so text() must already be valid JSON.
inline void write_text(std::string& out, const json::JsonValue& v) { out += v.text(); }
// The names are fixed plain letters, so quotes suffice and no escaping is needed.
inline void write_text(std::string& out, ShortLocateStatus v) {
  out += '"';
  out += to_json_name(v);
  out += '"';
}
// All templates are declared before any body, because they call each other with standard library
// types and argument lookup would not search this namespace. Without this a vector of optionals,
// say, might not compile.
template <class T>
void write_text(std::string& out, const std::optional<T>& v);
template <class A, class B>
void write_text(std::string& out, const std::pair<A, B>& v);
template <class T>
void write_text(std::string& out, const std::vector<T>& v);
template <class T>
void write_text(std::string& out, const std::map<std::string, T>& v);
template <class T>
void write_text(std::string& out, const std::unordered_map<std::string, T>& v);
template <FieldRecord R>
void write_text(std::string& out, const R& record);

template <class T>
void write_text(std::string& out, const std::optional<T>& v) {
  if (v) {
    write_text(out, *v);
  } else {
    // The key has been written by then, so an absent value must still produce null to keep the
    // object valid.
    json::append_null(out);
  }
}

// A pair is a two-element array: [first, second].
template <class A, class B>
void write_text(std::string& out, const std::pair<A, B>& v) {
  json::ArrayWriter a(out);
  write_text(a.next(), v.first);
  write_text(a.next(), v.second);
  a.close();
}

template <class T>
void write_text(std::string& out, const std::vector<T>& v) {
  json::ArrayWriter a(out);
  for (const auto& element : v) write_text(a.next(), element);
  a.close();
}

template <class Map>
void write_text_map(std::string& out, const Map& m) {
  json::ObjectWriter o(out);
  // Map keys are run-time data and go through data_key, unlike the fixed field names in
  // TextFields. An unordered_map has no set order, so equal maps can give different text.
  for (const auto& [key, value] : m) write_text(o.data_key(key), value);
  o.close();
}

template <class T>
void write_text(std::string& out, const std::map<std::string, T>& v) {
  write_text_map(out, v);
}

template <class T>
void write_text(std::string& out, const std::unordered_map<std::string, T>& v) {
  write_text_map(out, v);
}

// The visitor that turns a visit_fields walk into one JSON object; its writer stays open between
// fields, so close must follow the last one.
class TextFields {
 public:
  explicit TextFields(std::string& out) : writer_(out) {}
  template <class T>
  void operator()(std::string_view key, const T& value) {
    // key() returns the string to write the value into, so each value directly follows its key.
    write_text(writer_.key(key), value);
  }
  void close() { writer_.close(); }

 private:
  json::ObjectWriter writer_;
};

template <FieldRecord R>
void write_text(std::string& out, const R& record) {
  // A named variable, because visit_fields takes its visitor by non-const reference.
  TextFields fields(out);
  visit_fields(record, fields);
  fields.close();
}

}  // namespace orvane::core::detail
