#pragma once
#include <string>

namespace orvane::app {

class CommandRegistrar;

// The shell's own inline commands: get_version and toggle_debug.
void register_shell_commands(CommandRegistrar& r);

}  // namespace orvane::app
