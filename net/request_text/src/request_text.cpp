/*
 * Finds characters that would break a request or header line and words the refusal, naming the
 * character and its place but never repeating the text.
 */
#include "net/request_text/request_text.hpp"

#include <fmt/format.h>

namespace orvane::net {

namespace {

bool control(unsigned char c) { return c < 0x20 || c == 0x7f; }

std::string_view name_of(unsigned char c) {
  switch (c) {
    case 0x00: return "a NUL";
    case 0x09: return "a tab";
    case 0x0a: return "a line feed";
    case 0x0d: return "a carriage return";
    case 0x7f: return "a DEL";
    default: return "a control character";
  }
}

}  // namespace

bool fits_one_header_line(std::string_view text) {
  // The length 3 is given because a plain C string would end at the NUL.
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::optional<std::string> url_control_character(std::string_view url) {
  for (std::size_t i = 0; i < url.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for control characters.
    const auto c = static_cast<unsigned char>(url[i]);
    // "a\nb" gives "a line feed (0x0A) at position 2".
    if (control(c)) return fmt::format("{} (0x{:02X}) at position {}", name_of(c), c, i + 1);
  }
  return std::nullopt;
}

std::optional<std::string> setting_control_character(std::string_view setting, std::string_view value) {
  auto found = url_control_character(value);
  if (!found) return std::nullopt;
  return fmt::format("{} holds {}; nothing was sent", setting, *found);
}

}  // namespace orvane::net
