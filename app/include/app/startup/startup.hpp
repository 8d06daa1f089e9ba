#pragma once
#include <string>

#include "runtime/result.hpp"

namespace orvane::platform::webview {
class AssetTable;
}  // namespace orvane::platform::webview

namespace orvane::app {

class Dispatcher;

// Exit statuses of the process.
inline constexpr int kExitOk = 0;
inline constexpr int kExitBadCommandLine = 2;
inline constexpr int kExitFatal = 101;

// The program: command line, logger, configuration, start-up line, debug log, then the desktop's event loop
// showing `assets`. Returns only on help, a bad command line or a fatal start-up error, with the exit status;
// otherwise the process ends through the desktop's exit path.
int start_application(int argc, char** argv, const platform::webview::AssetTable& assets);

// Every command the backend answers apart from the window commands, which the desktop registers itself.
runtime::Result<void, std::string> register_backend_commands(Dispatcher& dispatcher);

// Ends the process with kExitFatal after writing "orvane2: fatal error: {message}" to standard error.
[[noreturn]] void fatal_error(const char* message);

}  // namespace orvane::app
