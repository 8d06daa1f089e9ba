/*
 * Formats the texts for a missing key and for an argument that did not read, and reads string
 * lists by combining the core JSON list reader with its string reader.
 */
#include "app/commands/command_args.hpp"

#include <fmt/format.h>

namespace orvane::app {

std::string missing_key_error(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string invalid_args_error(std::string_view command, std::string_view key, std::string_view description) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, description);
}

core::json::ReadResult<std::vector<std::string>> detail::read_string_list(const nlohmann::json& v) {
  return core::json::list_of(core::json::read_string)(v);
}

}  // namespace orvane::app
