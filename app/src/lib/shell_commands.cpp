/*
 * Registers the inline get_version command, which takes no keys and answers the build version as a
 * JSON string; a failed registration is returned.
 */
#include "app/shell_commands.hpp"

#include "app/version.hpp"

namespace orvane::app {

runtime::Result<void, std::string> register_shell_commands(Dispatcher& dispatcher) {
  auto version = dispatcher.add_inline("get_version", Keys{}, [](const CommandContext&) -> Answer {
    return nlohmann::ordered_json(std::string(build_version()));
  });
  if (!version) return version;
  return {};
}

}  // namespace orvane::app
