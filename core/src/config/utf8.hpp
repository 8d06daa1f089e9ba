#pragma once
// UTF-8 checks for configuration texts: TOML documents must be valid UTF-8 to load again.
#include <cstddef>
#include <string_view>

namespace orvane::core::config_utf8 {

// Length of the well-formed UTF-8 sequence that starts `text`, or 0 when it starts with an ill-formed one
// (overlong forms, surrogates and code points above U+10FFFF are ill-formed). `text` must not be empty.
std::size_t sequence_length(std::string_view text);

bool is_valid(std::string_view text);

}  // namespace orvane::core::config_utf8
