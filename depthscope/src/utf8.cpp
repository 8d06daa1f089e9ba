/*
 * Validates UTF-8 in one forward pass: ASCII is skipped in blocks or singly, while each lead byte
 * sets how many continuation bytes must follow and the range of the first.
 */
#include "utf8.hpp"

#include <cstdint>
#include <cstring>

namespace orvane::depthscope::detail {

bool valid_utf8_multibyte(std::string_view bytes) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* const end = p + bytes.size();
  while (p != end) {
    // Long texts with a few non-ASCII letters: skip ASCII runs eight bytes at a time.
    if (end - p >= 8) {
      std::uint64_t chunk;
      // Copied because p may be unaligned for a 64-bit read.
      std::memcpy(&chunk, p, sizeof chunk);
      if ((chunk & 0x8080808080808080ULL) == 0) {
        p += 8;
        continue;
      }
    }
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int extra = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      if (c == 0xE0) lo = 0xA0;  // overlong
      if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      if (c == 0xF0) lo = 0x90;  // overlong
      if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      // Stray continuation bytes, C0, C1 and F5 to FF cannot start a sequence.
      return false;
    }
    // Checked before p[1] is read: E2 82 at the end leaves 2 bytes, not more than extra = 2.
    if (end - p <= extra) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (int k = 2; k <= extra; ++k) {
      if (p[k] < 0x80 || p[k] > 0xBF) return false;
    }
    p += extra + 1;
  }
  return true;
}

}  // namespace orvane::depthscope::detail
