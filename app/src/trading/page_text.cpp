/*
 * Prepares text for log lines, by escaping or quoting it, and refuses keyed texts that hold
 * control characters, naming the first key that fails.
 */
#include "app/trading/page_text.hpp"

#include <fmt/format.h>

#include "runtime/text/quoted_text.hpp"

namespace orvane::app {

std::string escape_log_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  runtime::text::append_escaped(out, text, false);
  return out;
}

std::string quoted_log_text(std::string_view text) {
  return runtime::text::quoted(text);
}

runtime::Result<void, std::string> refuse_control_characters(
    std::initializer_list<std::pair<std::string_view, std::string_view>> keyed_texts) {
  for (const auto& [key, text] : keyed_texts) {
    for (const char ch : text) {
      // Unsigned, so UTF-8 bytes from 0x80 up do not turn negative and fail the test below 0x20.
      const auto c = static_cast<unsigned char>(ch);
      if (c < 0x20 || c == 0x7F) {
        return runtime::unexpected(fmt::format("Invalid {}: control characters are not allowed", key));
      }
    }
  }
  return {};
}

}  // namespace orvane::app
