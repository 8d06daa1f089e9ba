#pragma once
// How much of an outside text (a peer's answer, a page's message) an error text or a log line quotes: enough to
// recognise it, never so much that a large answer floods the page or the log.
#include <cstddef>
#include <string>
#include <string_view>

namespace orvane::runtime::text {

inline constexpr std::size_t kExcerptChars = 300;

// At most the first `count` characters (not bytes, so a cut never splits one) of `text`, each ill-formed UTF-8
// sequence replaced by U+FFFD and counted as one character.
std::string leading_chars(std::string_view text, std::size_t count);

// The same for an error text or a log line: "…" marks where a longer text was cut.
std::string excerpt(std::string_view text, std::size_t count = kExcerptChars);

}  // namespace orvane::runtime::text
