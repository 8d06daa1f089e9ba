#include "app/shell/shell_commands.hpp"

#include "app/commands/command_registrar.hpp"
#include "app/startup/version.hpp"
#include "core/state/debug_log.hpp"

namespace orvane::app {

namespace {

Answer get_version() {
  return nlohmann::ordered_json(std::string(build_version()));
}

Answer toggle_debug() {
  const bool was_on = core::toggle_debug_log_enabled();
  const auto path = core::debug_log_path();
  core::debug_log_line(was_on ? "[debug] Debug logging DISABLED by user" : "[debug] Debug logging ENABLED by user");
  nlohmann::ordered_json out;
  out["enabled"] = !was_on;
  // Start-up names the file before the first call can arrive; an empty text covers a path never set.
  out["log_file"] = path ? path->string() : std::string();
  return out;
}

}  // namespace

void register_shell_commands(CommandRegistrar& r) {
  r.inline_body("get_version", get_version);
  r.inline_body("toggle_debug", toggle_debug);
}

}  // namespace orvane::app
