#include "runtime/text/excerpt.hpp"

#include "runtime/text/utf8.hpp"

namespace orvane::runtime::text {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Appends up to `count` characters of `text` to `out`; answers how many bytes of `text` they took.
std::size_t append_leading(std::string& out, std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t chars = 0; at < text.size() && chars < count; ++chars) {
    const int n = utf8_sequence(text.substr(at));
    if (n > 0) {
      out.append(text.substr(at, static_cast<std::size_t>(n)));
      at += static_cast<std::size_t>(n);
    } else {
      out += kReplacement;
      at += static_cast<std::size_t>(-n);
    }
  }
  return at;
}

}  // namespace

std::string leading_chars(std::string_view text, std::size_t count) {
  std::string out;
  append_leading(out, text, count);
  return out;
}

std::string excerpt(std::string_view text, std::size_t count) {
  std::string out;
  if (append_leading(out, text, count) < text.size()) out += "\xE2\x80\xA6";
  return out;
}

}  // namespace orvane::runtime::text
