#pragma once
// How deep a TOML text nests, read before toml++ parses it. toml++ recurses once per level of a dotted key or a
// table header while it builds the tables, and their destructors once per level again, so a key some 30,000
// segments deep (a 65 KB file) exhausts the stack of the start-up thread before any window or log line exists.
// No configuration of ours nests more than a few levels.
#include <cstddef>
#include <optional>
#include <string_view>

namespace orvane::core::config_toml {

inline constexpr std::size_t kMaxNesting = 64;

// The line on which `text` first nests deeper than `limit` levels (tables, inline tables and arrays counted
// alike, each segment of a dotted key or a header one level), or nothing. Read without a parse, and never less
// than the depth toml++ would build; text that is not TOML may be judged either way, and toml++ refuses it.
std::optional<std::size_t> line_nesting_beyond(std::string_view text, std::size_t limit);

}  // namespace orvane::core::config_toml
