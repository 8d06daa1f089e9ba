/*
 * Copies text while replacing backslashes, control characters and three Unicode line breaks with
 * escapes, and double quotes on request. append_escaped() copies untouched bytes in whole runs;
 * quoted() adds the surrounding quotes.
 */
#include "runtime/text/quoted_text.hpp"

namespace orvane::runtime::text {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

struct LineBreak {
  std::string_view utf8;
  std::string_view escape;
};
constexpr LineBreak kLineBreaks[] = {
    {"\xC2\x85", "\\u{85}"}, {"\xE2\x80\xA8", "\\u{2028}"}, {"\xE2\x80\xA9", "\\u{2029}"}};

const LineBreak* line_break_at(std::string_view rest) {
  for (const LineBreak& line_break : kLineBreaks) {
    if (rest.starts_with(line_break.utf8)) return &line_break;
  }
  return nullptr;
}

std::string_view named_escape(unsigned char c, bool escape_quotes) {
  switch (c) {
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '"':
      // An empty answer means no named escape, so the quote stays in the run and is copied as it
      // is.
      return escape_quotes ? "\\\"" : "";
    default:
      return {};
  }
}

void append_control(std::string& out, unsigned char c) {
  if (c == 0) {
    out += "\\0";
  } else {
    out += "\\u{";
    if (c >= 0x10) out += kLowerHex[c >> 4];
    out += kLowerHex[c & 0xF];
    out += '}';
  }
}

}  // namespace

void append_escaped(std::string& out, std::string_view text, bool escape_quotes) {
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  const auto flush = [&] { out.append(text.substr(run, i - run)); };
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (const std::string_view named = named_escape(c, escape_quotes); !named.empty()) {
      flush();
      out += named;
      run = ++i;
    } else if (c < 0x20 || c == 0x7F) {
      flush();
      append_control(out, c);
      run = ++i;
    } else if (const LineBreak* line_break = c >= 0x80 ? line_break_at(text.substr(i)) : nullptr) {
      flush();
      out += line_break->escape;
      // Steps over the whole two- or three-byte sequence, so none of its bytes reach the output
      // again.
      i += line_break->utf8.size();
      run = i;
    } else {
      ++i;
    }
  }
  // Copies what follows the last escape, or the whole text if there was none.
  flush();
}

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  append_escaped(out, text, true);
  out += '"';
  return out;
}

}  // namespace orvane::runtime::text
