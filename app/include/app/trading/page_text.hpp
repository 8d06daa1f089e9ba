#pragma once
// Texts the page sends, on their way into log lines and broker requests. A page is not trusted to keep to one
// line: its texts are escaped before they reach a line, and a text that would change what a broker request
// says (a field separator, a header break) is refused before the broker sees it.
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/result.hpp"

namespace orvane::app {

// The text with every character that could end or rewrite a log line written as an escape: backslash as \\,
// line feed as \n, carriage return as \r, tab as \t, the other C0 controls and DEL as \xHH, and the Unicode
// line breaks U+0085, U+2028, U+2029 as \u{85}, \u{2028}, \u{2029}. Anything else is kept byte for byte.
std::string escape_log_text(std::string_view text);

// The text in double quotes with quotes and backslashes escaped as well, as a list of texts shows it in a
// log record: "NSDQ", "say \"hi\"".
std::string quoted_log_text(std::string_view text);

// "Invalid {key}: control characters are not allowed" for the first text holding a C0 control character or
// DEL; no broker protocol gives those a meaning inside a symbol, an id or a route.
runtime::Result<void, std::string> refuse_control_characters(
    std::initializer_list<std::pair<std::string_view, std::string_view>> keyed_texts);

}  // namespace orvane::app
