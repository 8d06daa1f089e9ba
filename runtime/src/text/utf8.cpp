#include "runtime/text/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace orvane::runtime::text::detail {

bool is_valid_utf8_beyond_ascii(std::string_view text) noexcept {
  while (!text.empty()) {
    // Long texts with a few non-ASCII letters: skip ASCII runs eight bytes at a time.
    if (text.size() >= 8) {
      std::uint64_t chunk;
      std::memcpy(&chunk, text.data(), sizeof chunk);
      if ((chunk & 0x8080808080808080ULL) == 0) {
        text.remove_prefix(8);
        continue;
      }
    }
    const int length = utf8_sequence(text);
    if (length < 0) return false;
    text.remove_prefix(static_cast<std::size_t>(length));
  }
  return true;
}

}  // namespace orvane::runtime::text::detail
