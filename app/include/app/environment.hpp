#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace orvane::app {

bool is_valid_utf8(std::string_view text);

// The variable's value when it is set to valid UTF-8 (an empty text included); nothing otherwise.
std::optional<std::string> env_text(const char* name);

}  // namespace orvane::app
