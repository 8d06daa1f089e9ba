#include "core/json/text_writer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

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

void append_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // Quantities, ratios and lot sizes are mostly whole: their digits need no shortest-form search. Below
  // 1e15 nlohmann writes them the same way, digits and ".0".
  if (std::fabs(value) < 1e15 && value == std::trunc(value)) {
    if (value == 0) {
      out += std::signbit(value) ? "-0.0" : "0.0";
      return;
    }
    append_int(out, static_cast<std::int64_t>(value));
    out += ".0";
    return;
  }
  // Shortest round-trip digits from to_chars, laid out the way nlohmann's dump() lays out its own digits
  // (fixed notation for decimal-point positions -3 to 15, else d.ddde±XX), so both writing forms match.
  char sci[40];
  const auto res = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  const char* p = sci;
  char buf[64];
  char* o = buf;
  if (*p == '-') {
    *o++ = '-';
    ++p;
  }
  char digits[24];
  int k = 0;
  digits[k++] = *p++;
  if (*p == '.') {
    ++p;
    while (*p != 'e') digits[k++] = *p++;
  }
  ++p;  // 'e'
  const bool exp_negative = *p == '-';
  ++p;  // sign
  int exp = 0;
  std::from_chars(p, res.ptr, exp);
  if (exp_negative) exp = -exp;
  // Trailing zeros of the mantissa ("1.0e+02" never happens with shortest form, but 0 does: "0e+00").
  while (k > 1 && digits[k - 1] == '0') --k;

  const int n = exp + 1;  // position of the decimal point relative to the first digit
  constexpr int kMaxExp = 15;
  constexpr int kMinExp = -4;
  if (k <= n && n <= kMaxExp) {
    std::memcpy(o, digits, static_cast<std::size_t>(k));
    o += k;
    std::memset(o, '0', static_cast<std::size_t>(n - k));
    o += n - k;
    *o++ = '.';
    *o++ = '0';
  } else if (0 < n && n <= kMaxExp) {
    std::memcpy(o, digits, static_cast<std::size_t>(n));
    o += n;
    *o++ = '.';
    std::memcpy(o, digits + n, static_cast<std::size_t>(k - n));
    o += k - n;
  } else if (kMinExp < n && n <= 0) {
    *o++ = '0';
    *o++ = '.';
    std::memset(o, '0', static_cast<std::size_t>(-n));
    o += -n;
    std::memcpy(o, digits, static_cast<std::size_t>(k));
    o += k;
  } else {
    *o++ = digits[0];
    if (k > 1) {
      *o++ = '.';
      std::memcpy(o, digits + 1, static_cast<std::size_t>(k - 1));
      o += k - 1;
    }
    *o++ = 'e';
    int e = n - 1;
    *o++ = e < 0 ? '-' : '+';
    if (e < 0) e = -e;
    if (e < 10) *o++ = '0';
    o = std::to_chars(o, buf + sizeof buf, e).ptr;
  }
  out.append(buf, static_cast<std::size_t>(o - buf));
}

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
