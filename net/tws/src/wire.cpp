/*
 * Builds messages out of NUL-terminated text fields, reads such fields back, and puts the length
 * prefix on a payload. The writer turns typed values into text, remembers the first field it must
 * refuse, and reports that when finished, so calls can be chained unchecked. The reader moves a
 * cursor through the payload; its first failure sticks and later reads yield zero, empty or unset
 * values. Callers therefore have to look at error() before they trust what they read.
 */
#include "net/tws/wire.hpp"

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

namespace orvane::net::tws {

namespace {

// The offset of the first byte that does not belong to a well-formed UTF-8 sequence, if any.
std::optional<std::size_t> invalid_utf8_at(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    // The smallest code point that needs this length. It rejects overlong forms: C0 80 decodes to
    // 0, which is below 0x80.
    std::uint32_t min = 0;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      min = 0x10000;
    } else {
      // A continuation byte with no lead byte before it, or a byte from 0xF8 up.
      return i;
    }
    if (i + len > s.size()) return i;
    // Keeps the payload bits of the lead byte. For E2 82 AC, len is 3 and the mask 0x0F leaves 2;
    // the two continuation bytes then make it 0x82 and 0x20AC.
    std::uint32_t cp = c & (0xFF >> (len + 1));
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return i;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Surrogates are not valid in UTF-8 even when the bits are well formed.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return i;
    i += len;
  }
  return std::nullopt;
}

bool is_unset_number(double v) { return v == std::numeric_limits<double>::max(); }

}  // namespace

// The length is big-endian and leaves out its own four bytes: a payload of 300 bytes starts with
// 00 00 01 2C.
std::string frame(std::string_view payload) {
  std::string out;
  out.reserve(payload.size() + 4);
  const auto n = static_cast<std::uint32_t>(payload.size());
  out.push_back(static_cast<char>((n >> 24) & 0xFF));
  out.push_back(static_cast<char>((n >> 16) & 0xFF));
  out.push_back(static_cast<char>((n >> 8) & 0xFF));
  out.push_back(static_cast<char>(n & 0xFF));
  out.append(payload);
  return out;
}

FieldWriter::FieldWriter(std::string_view what) : what_(what) {}

// Fields count from 1. A NUL inside a value would end the field early and shift all that follow,
// so it is refused. The value is still appended after a refusal, which does no harm because
// finish() then drops the payload.
FieldWriter& FieldWriter::text(std::string_view value) {
  ++count_;
  if (!refusal_) {
    if (auto nul = value.find('\0'); nul != std::string_view::npos) {
      refusal_ = fmt::format("{} refused before sending: field {} holds a NUL byte at offset {}", what_, count_, nul);
    } else if (auto bad = invalid_utf8_at(value)) {
      refusal_ = fmt::format("{} refused before sending: field {} holds a byte that is not UTF-8 at offset {}",
                             what_, count_, *bad);
    }
  }
  payload_.append(value);
  payload_.push_back('\0');
  return *this;
}

FieldWriter& FieldWriter::integer(std::int64_t value) { return text(fmt::format("{}", value)); }

FieldWriter& FieldWriter::integer(std::optional<std::int64_t> value) {
  return value ? integer(*value) : text("");
}

FieldWriter& FieldWriter::number(double value) {
  // The peer reads numbers with Java's parser: no "inf"/"nan" spellings, so those go as "unset".
  if (!std::isfinite(value)) return text("");
  return text(fmt::format("{}", value));
}

FieldWriter& FieldWriter::number(std::optional<double> value) { return value ? number(*value) : text(""); }

FieldWriter& FieldWriter::boolean(bool value) { return text(value ? "1" : "0"); }

// Moves the payload or the refusal out, so the writer is spent afterwards; the && makes callers
// write std::move(w).finish().
TwsResult<std::string> FieldWriter::finish() && {
  if (refusal_) return runtime::unexpected(TwsError{std::move(*refusal_)});
  return std::move(payload_);
}

FieldReader::FieldReader(std::string_view payload) : payload_(payload) {}

void FieldReader::fail(std::string why) {
  if (!error_) error_ = fmt::format("field {}: {}", index_, why);
}

// Clears `out` first, so a failed read leaves the caller an empty view. With "15", NUL, "1", NUL,
// the first call finds the NUL at 2, returns "15" and moves the cursor to 3. Two NULs in a row
// make an empty field, which counts as present.
bool FieldReader::take(std::string_view& out) {
  out = {};
  if (error_) return false;
  ++index_;
  if (pos_ >= payload_.size()) {
    fail("missing");
    return false;
  }
  const auto end = payload_.find('\0', pos_);
  if (end == std::string_view::npos) {
    fail("not terminated");
    return false;
  }
  out = payload_.substr(pos_, end - pos_);
  pos_ = end + 1;
  return true;
}

std::string_view FieldReader::text() {
  std::string_view v;
  take(v);
  return v;
}

// An empty field reads as 0. The whole field must be consumed, so "12a" fails, and so does a value
// that does not fit 64 bits.
std::int64_t FieldReader::integer() {
  std::string_view v;
  if (!take(v) || v.empty()) return 0;
  std::int64_t out = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc{} || p != v.data() + v.size()) {
    fail(fmt::format("not an integer: \"{}\"", v));
    return 0;
  }
  return out;
}

std::optional<std::int64_t> FieldReader::optional_integer() {
  std::string_view v;
  if (!take(v) || v.empty()) return std::nullopt;
  std::int64_t out = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc{} || p != v.data() + v.size()) {
    fail(fmt::format("not an integer: \"{}\"", v));
    return std::nullopt;
  }
  // Either maximum stands for "unset" here, whereas integer() returns it as an ordinary value.
  if (out == INT_MAX || out == LLONG_MAX) return std::nullopt;
  return out;
}

namespace {

// Java's Double.toString forms ("1.7976931348623157E308", "Infinity") and plain decimals.
std::optional<double> parse_double(std::string_view v) {
  // A partial parse such as "1.5x" is rejected because the parser stops before the end.
  double d = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
  if (v.empty() || p != v.data() + v.size()) return std::nullopt;
  // Out of range still reads, as ±HUGE_VAL or 0 like strtod gives it: the peer meant a huge or tiny value.
  if (ec == std::errc::result_out_of_range) return std::strtod(std::string(v).c_str(), nullptr);
  if (ec != std::errc{}) return std::nullopt;
  return d;
}

}  // namespace

// Unlike optional_number(), passes the largest double through instead of reading it as unset.
double FieldReader::number() {
  std::string_view v;
  if (!take(v) || v.empty()) return 0;
  auto d = parse_double(v);
  if (!d) {
    fail(fmt::format("not a number: \"{}\"", v));
    return 0;
  }
  return *d;
}

std::optional<double> FieldReader::optional_number() {
  std::string_view v;
  if (!take(v) || v.empty()) return std::nullopt;
  auto d = parse_double(v);
  if (!d) {
    fail(fmt::format("not a number: \"{}\"", v));
    return std::nullopt;
  }
  if (is_unset_number(*d)) return std::nullopt;
  return d;
}

std::optional<double> FieldReader::decimal() {
  std::string_view v;
  if (!take(v) || v.empty()) return std::nullopt;
  // The unset decimal travels as one of the integer or double maxima.
  if (v == "2147483647" || v == "9223372036854775807") return std::nullopt;
  auto d = parse_double(v);
  if (!d) {
    fail(fmt::format("not a decimal: \"{}\"", v));
    return std::nullopt;
  }
  if (is_unset_number(*d)) return std::nullopt;
  return d;
}

// Any non-zero integer is true and an empty field is false; the word "true" is recorded as a
// failure.
bool FieldReader::boolean() { return integer() != 0; }

// Skipping past the end of the payload also records a "missing" failure.
void FieldReader::skip(std::size_t count) {
  std::string_view v;
  for (std::size_t i = 0; i < count; ++i) take(v);
}

std::string FieldReader::error() const { return error_.value_or(""); }

}  // namespace orvane::net::tws
