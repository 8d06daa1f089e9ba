#pragma once
// Well-formed UTF-8 as Unicode defines it: no overlong forms, no surrogates, nothing above U+10FFFF. The one
// decoder behind every reader and writer of outside text: configuration files, JSON and log texts, market-data
// frames. What to do with an ill-formed sequence (refuse it, replace it) is the caller's rule.
#include <cstddef>
#include <string_view>

namespace orvane::runtime::text {

// The sequence that starts `text`, which must not be empty: its length (1 to 4) when it is well-formed,
// otherwise minus the length of its maximal ill-formed subpart (the bytes that one U+FFFD stands for under
// Unicode's "substitution of maximal subparts"). Inline: writers call it once per non-ASCII character.
inline int utf8_sequence(std::string_view text) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  int continuation = 0;
  unsigned char low = 0x80;  // the range the second byte must fall into
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuation = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    continuation = 2;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    continuation = 3;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return -1;
  }
  for (int i = 1; i <= continuation; ++i) {
    if (static_cast<std::size_t>(i) >= text.size()) return -i;
    const unsigned char b = byte(static_cast<std::size_t>(i));
    if (b < (i == 1 ? low : 0x80) || b > (i == 1 ? high : 0xBF)) return -i;
  }
  return continuation + 1;
}

namespace detail {
bool is_valid_utf8_beyond_ascii(std::string_view text) noexcept;
}  // namespace detail

// Symbols, exchange codes, sides and times are short ASCII texts: those are settled inline.
inline bool is_valid_utf8(std::string_view text) noexcept {
  unsigned char high = 0;
  for (const char c : text) high |= static_cast<unsigned char>(c);
  return high < 0x80 || detail::is_valid_utf8_beyond_ascii(text);
}

}  // namespace orvane::runtime::text
