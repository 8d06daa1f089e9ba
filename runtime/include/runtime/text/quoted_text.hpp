#pragma once
// Outside texts (a page's, a peer's) as log and debug lines show them: every character that could end the
// line, start another or drive the terminal is written as an escape, so such a text can neither break its line
// nor forge one. Two styles, because two kinds of line already show their escapes differently.
#include <cstdint>
#include <string>
#include <string_view>

namespace orvane::runtime::text {

enum class EscapeStyle : std::uint8_t {
  // NUL as \0 and the other controls as \u{1b}; Unicode's line separators pass unchanged. The "[state]" lines
  // and the lists of names in debug form.
  Braced,
  // Controls as \x00 and \x1B, and the Unicode line breaks U+0085, U+2028, U+2029 as \u{85}, \u{2028},
  // \u{2029}. The lines that carry page texts ("[order]", "[JS]", "[cmd]").
  Hex,
};

// Backslash, line feed, carriage return and tab as \\, \n, \r, \t in both styles; the other C0 controls and
// DEL in the style's form; with `escape_quotes`, the double quote as \". Every other byte is kept as it is,
// ill-formed UTF-8 included.
void append_escaped(std::string& out, std::string_view text, EscapeStyle style, bool escape_quotes);

// The text in double quotes, escaped with its quotes: "NSDQ", "say \"hi\"".
std::string quoted(std::string_view text, EscapeStyle style);

}  // namespace orvane::runtime::text
