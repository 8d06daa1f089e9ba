#pragma once
#include <string>

#include "app/commands/dispatcher.hpp"

namespace orvane::app {

// The shell's own inline commands: get_version and toggle_debug.
runtime::Result<void, std::string> register_shell_commands(Dispatcher& dispatcher);

}  // namespace orvane::app
