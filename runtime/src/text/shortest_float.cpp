#include "runtime/text/shortest_float.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace orvane::runtime::text {

void append_shortest(std::string& out, double value, FloatForm form) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  const bool whole_fraction = form != FloatForm::Plain;
  // Quantities, ratios and lot sizes are mostly whole: their digits need no shortest-form search, and below
  // 1e15 every form writes them as plain digits.
  if (std::fabs(value) < 1e15 && value == std::trunc(value)) {
    char buf[24];
    char* o = buf;
    if (value == 0) {
      if (std::signbit(value)) *o++ = '-';
      *o++ = '0';
    } else {
      o = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(value)).ptr;
    }
    out.append(buf, static_cast<std::size_t>(o - buf));
    if (whole_fraction) out += ".0";
    return;
  }

  // to_chars gives the shortest round-trip digits as d.ddde±XX; only their layout differs between the forms.
  char sci[40];
  const auto res = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  const char* p = sci;
  const bool negative = *p == '-';
  if (negative) ++p;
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
  while (k > 1 && digits[k - 1] == '0') --k;

  const int n = exp + 1;  // position of the decimal point relative to the first digit
  bool fixed = true;
  if (form == FloatForm::Json) fixed = -4 < n && n <= 15;
  if (form == FloatForm::Debug) fixed = -4 < n && n <= 16;

  // The longest text is a plain subnormal: "-0." and 323 zeros before its digits.
  char buf[352];
  char* o = buf;
  if (negative) *o++ = '-';
  if (!fixed) {
    *o++ = digits[0];
    if (k > 1) {
      *o++ = '.';
      std::memcpy(o, digits + 1, static_cast<std::size_t>(k - 1));
      o += k - 1;
    }
    *o++ = 'e';
    int e = n - 1;
    if (e < 0) {
      *o++ = '-';
      e = -e;
    } else if (form == FloatForm::Json) {
      *o++ = '+';
    }
    if (form == FloatForm::Json && e < 10) *o++ = '0';
    o = std::to_chars(o, buf + sizeof buf, e).ptr;
  } else if (k <= n) {
    std::memcpy(o, digits, static_cast<std::size_t>(k));
    o += k;
    std::memset(o, '0', static_cast<std::size_t>(n - k));
    o += n - k;
    if (whole_fraction) {
      *o++ = '.';
      *o++ = '0';
    }
  } else if (n > 0) {
    std::memcpy(o, digits, static_cast<std::size_t>(n));
    o += n;
    *o++ = '.';
    std::memcpy(o, digits + n, static_cast<std::size_t>(k - n));
    o += k - n;
  } else {
    *o++ = '0';
    *o++ = '.';
    std::memset(o, '0', static_cast<std::size_t>(-n));
    o += -n;
    std::memcpy(o, digits, static_cast<std::size_t>(k));
    o += k;
  }
  out.append(buf, static_cast<std::size_t>(o - buf));
}

}  // namespace orvane::runtime::text
