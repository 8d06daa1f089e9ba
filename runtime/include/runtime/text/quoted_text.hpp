#pragma once
// Outside texts (a page's, a peer's) as log and debug lines show them: every character that could end the
// line, start another or drive the terminal is written as an escape, so such a text can neither break its line
// nor forge one.
#include <string>
#include <string_view>

namespace orvane::runtime::text {

// Backslash, line feed, carriage return and tab as \\, \n, \r, \t; NUL as \0 and the other C0 controls and
// DEL as \u{1b}; Unicode's line breaks U+0085, U+2028 and U+2029 as \u{85}, \u{2028}, \u{2029}; with
// `escape_quotes`, the double quote as \". Every other byte is kept as it is, ill-formed UTF-8 included.
void append_escaped(std::string& out, std::string_view text, bool escape_quotes);

// The text in double quotes, escaped with its quotes: "NSDQ", "say \"hi\"".
std::string quoted(std::string_view text);

}  // namespace orvane::runtime::text
