#include "app/trading/page_text.hpp"

#include <fmt/format.h>

namespace orvane::app {

namespace {

// The three-byte UTF-8 forms of U+2028 and U+2029, and the two-byte form of U+0085.
constexpr std::string_view kLineSeparator = "\xE2\x80\xA8";
constexpr std::string_view kParagraphSeparator = "\xE2\x80\xA9";
constexpr std::string_view kNextLine = "\xC2\x85";

void append_escaped(std::string& out, std::string_view text, bool escape_quotes) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::string_view rest = text.substr(i);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"' && escape_quotes) {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02X}", c);
    } else if (rest.starts_with(kNextLine)) {
      out += "\\u{85}";
      i += kNextLine.size() - 1;
    } else if (rest.starts_with(kLineSeparator)) {
      out += "\\u{2028}";
      i += kLineSeparator.size() - 1;
    } else if (rest.starts_with(kParagraphSeparator)) {
      out += "\\u{2029}";
      i += kParagraphSeparator.size() - 1;
    } else {
      out += static_cast<char>(c);
    }
  }
}

}  // namespace

std::string escape_log_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text, false);
  return out;
}

std::string quoted_log_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  append_escaped(out, text, true);
  out += '"';
  return out;
}

runtime::Result<void, std::string> refuse_control_characters(
    std::initializer_list<std::pair<std::string_view, std::string_view>> keyed_texts) {
  for (const auto& [key, text] : keyed_texts) {
    for (const char ch : text) {
      const auto c = static_cast<unsigned char>(ch);
      if (c < 0x20 || c == 0x7F) {
        return runtime::unexpected(fmt::format("Invalid {}: control characters are not allowed", key));
      }
    }
  }
  return {};
}

}  // namespace orvane::app
