/*
 * Appends JSON strings and numbers to the end of a caller's buffer, and turns raw bytes into valid
 * UTF-8. Both text functions walk the bytes with sequence_at, keep valid sequences and write one
 * replacement for each invalid stretch.
 */
#include "core/json/text_writer.hpp"

#include <array>
#include <charconv>
#include <cmath>

#include "runtime/text/shortest_float.hpp"
#include "runtime/text/utf8.hpp"

namespace orvane::core::json {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// 0: copy as is; 1: needs an escape; 2: start of a multi-byte (or invalid) UTF-8 sequence.
constexpr std::array<std::uint8_t, 256> kByteClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}();

// Callers take a positive result as the length of a valid sequence and a negative one as minus the
// number of bytes to replace. Their loops advance by it, so it must not be zero.
int sequence_at(const unsigned char* p, const unsigned char* end) {
  return runtime::text::utf8_sequence({reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p)});
}

void append_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: {
      static constexpr char kHex[] = "0123456789abcdef";
      const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(u, 6);
    }
  }
}

}  // namespace

// `run` marks the first byte not yet copied, so plain stretches go out in one append. For a"b that
// is a, then the escape, then b by the last append.
void append_string(std::string& out, std::string_view text) {
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  const auto* run = p;
  while (p < end) {
    const std::uint8_t cls = kByteClass[*p];
    if (cls == 0) {
      ++p;
      continue;
    }
    if (cls == 1) {
      out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
      append_escape(out, *p);
      run = ++p;
      continue;
    }
    const int n = sequence_at(p, end);
    // A valid sequence stays part of the pending run and is copied with it.
    if (n > 0) {
      p += n;
      continue;
    }
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    out += kReplacement;
    run = p += -n;
  }
  out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
  out += '"';
}

std::string sanitize_utf8(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  // A replacement takes three bytes and may stand for a single one, so the result can outgrow the
  // input.
  out.reserve(text.size() + 8);
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    if (*p < 0x80) {
      out += static_cast<char>(*p++);
      continue;
    }
    const int n = sequence_at(p, end);
    if (n > 0) {
      out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
      p += n;
    } else {
      out += kReplacement;
      p += -n;
    }
  }
  return out;
}

// JSON has no form for NaN or the infinities, hence null.
void append_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  runtime::text::append_shortest(out, value, runtime::text::FloatForm::Json);
}

// The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run out
// of room and its error code needs no check.
void append_int(std::string& out, std::int64_t value) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, static_cast<std::size_t>(res.ptr - buf));
}

void append_uint(std::string& out, std::uint64_t value) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, static_cast<std::size_t>(res.ptr - buf));
}

}  // namespace orvane::core::json
