#include "app/shell/shell_commands.hpp"

#include "app/startup/version.hpp"
#include "core/state/debug_log.hpp"

namespace orvane::app {

namespace {

Answer toggle_debug(const CommandContext&) {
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

runtime::Result<void, std::string> register_shell_commands(Dispatcher& dispatcher) {
  auto version = dispatcher.add_inline("get_version", Keys{}, [](const CommandContext&) -> Answer {
    return nlohmann::ordered_json(std::string(build_version()));
  });
  if (!version) return version;
  return dispatcher.add_inline("toggle_debug", Keys{}, toggle_debug);
}

}  // namespace orvane::app
