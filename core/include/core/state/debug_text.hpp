#pragma once
// Texts as debug and log lines show them: quoted, with control characters and quotes escaped, so a peer's text
// can never break a line or forge another.
#include <string>
#include <string_view>
#include <vector>

namespace orvane::core {

std::string debug_quoted(std::string_view text);
// ["a", "b"]
std::string debug_text_list(const std::vector<std::string>& texts);

}  // namespace orvane::core
