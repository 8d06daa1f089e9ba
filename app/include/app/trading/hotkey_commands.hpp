#pragma once
// get_hotkeys hands the page the configured hotkey list; diag_log lets the page write its own diagnostic line
// to standard error beside the backend's lines.
#include <string>
#include <string_view>
#include <vector>

#include "core/config/hotkey_binding.hpp"
#include "runtime/result.hpp"
#include "runtime/task.hpp"

namespace orvane::app {

class CommandRegistrar;
struct SharedAppState;

// A copy of the live configuration's list, taken under its lock so that a concurrent save is seen whole or
// not at all.
runtime::Task<std::vector<core::HotkeyBinding>> get_hotkeys(SharedAppState& state);

// "[JS] {msg}", the message escaped so that a page cannot make it two lines (or pass for a backend line).
std::string diag_log_line(std::string_view msg);
// Writes that line to standard error at once, whatever the debug switch; never to the debug log file.
void diag_log(std::string_view msg);

void register_hotkey_commands(CommandRegistrar& r);

}  // namespace orvane::app
