#pragma once
#include <string_view>

namespace orvane::depthscope::detail {

bool valid_utf8_multibyte(std::string_view bytes) noexcept;

// Well-formed UTF-8 as Unicode defines it: no overlong forms, no surrogates, nothing above U+10FFFF.
// Exchange codes, symbols, sides and times are short ASCII texts: those are settled inline.
inline bool valid_utf8(std::string_view bytes) noexcept {
  unsigned char high = 0;
  for (const char c : bytes) high |= static_cast<unsigned char>(c);
  return high < 0x80 || valid_utf8_multibyte(bytes);
}

}  // namespace orvane::depthscope::detail
