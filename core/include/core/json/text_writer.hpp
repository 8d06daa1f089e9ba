#pragma once
// Streaming JSON text writing into a std::string: the fast path for every payload the front end receives.
// Nothing here can fail: invalid UTF-8 is replaced by U+FFFD and non-finite floats become null, so a peer's
// odd bytes never turn an event into an error.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "runtime/text/utf8.hpp"

namespace orvane::core::json {

// A JSON string literal: quotation mark, backslash and control characters escaped, every other character
// (non-ASCII included) written as UTF-8; each invalid UTF-8 sequence becomes U+FFFD.
void append_string(std::string& out, std::string_view text);

// The shortest form that reads back to the same double; a whole value keeps ".0" (100.0), large and tiny
// magnitudes use an exponent (1e+16, 1.5e-07) exactly as nlohmann's dump() does. NaN and infinities: null.
void append_double(std::string& out, double value);

void append_int(std::string& out, std::int64_t value);
void append_uint(std::string& out, std::uint64_t value);
inline void append_bool(std::string& out, bool value) { out += value ? "true" : "false"; }
inline void append_null(std::string& out) { out += "null"; }

// The text with every invalid UTF-8 sequence replaced by U+FFFD (the same replacement append_string makes),
// for values that leave the writer in another form (a JSON value, a log line).
std::string sanitize_utf8(std::string_view text);
using runtime::text::is_valid_utf8;

// Writes the members of one object in order, commas included:
//   ObjectWriter w(out);  w.key("a"); append_int(out, 1);  w.key("b"); ...;  w.close();
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  // `name` must already be a valid JSON string body (a field name of our own, no escaping needed).
  std::string& key(std::string_view name) {
    // One append per key: this runs for every field of every record of every snapshot.
    char buf[kShortKey + 4];
    std::size_t n = 0;
    if (!first_) buf[n++] = ',';
    first_ = false;
    buf[n++] = '"';
    if (name.size() <= kShortKey) {
      std::memcpy(buf + n, name.data(), name.size());
      n += name.size();
      buf[n++] = '"';
      buf[n++] = ':';
      out_.append(buf, n);
    } else {
      out_.append(buf, n);
      out_ += name;
      out_ += "\":";
    }
    return out_;
  }
  // A key taken from data (a map key): escaped like any string.
  std::string& data_key(std::string_view name) {
    if (!first_) out_ += ',';
    first_ = false;
    append_string(out_, name);
    out_ += ':';
    return out_;
  }
  void close() { out_ += '}'; }

 private:
  static constexpr std::size_t kShortKey = 60;
  std::string& out_;
  bool first_ = true;
};

// The same for arrays: call next() before each element.
class ArrayWriter {
 public:
  explicit ArrayWriter(std::string& out) : out_(out) { out_ += '['; }
  std::string& next() {
    if (!first_) out_ += ',';
    first_ = false;
    return out_;
  }
  void close() { out_ += ']'; }

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace orvane::core::json
