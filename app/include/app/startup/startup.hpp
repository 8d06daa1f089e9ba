#pragma once
#include <string>

#include "runtime/result.hpp"

namespace orvane::platform::webview {
class AssetTable;
}  // namespace orvane::platform::webview

namespace orvane::app {

class Dispatcher;
struct Args;

// Exit statuses of the process.
inline constexpr int kExitOk = 0;
inline constexpr int kExitBadCommandLine = 2;
inline constexpr int kExitFatal = 101;

// The program: command line, logger, configuration, start-up line, debug log, then the desktop's event loop
// showing `assets`. Returns only on help, a bad command line or a fatal start-up error, with the exit status;
// otherwise the process ends through the desktop's exit path.
int start_application(int argc, char** argv, const platform::webview::AssetTable& assets);

// The -d switch: sets ORVANE_DEBUG to "1" whatever it held, a fatal error when the system refuses; without it
// the environment stays as it is. The debug log's start-up state reads only the variable's presence, so an
// ORVANE_DEBUG of "0" turns it on as well; the value "1" is for whatever reads the value itself.
void apply_debug_switch(const Args& args);

// Every command the backend answers apart from the window commands, which the desktop registers itself.
runtime::Result<void, std::string> register_backend_commands(Dispatcher& dispatcher);

// Ends the process with kExitFatal after writing "orvane2: fatal error: {message}" to standard error.
[[noreturn]] void fatal_error(const char* message);

}  // namespace orvane::app
