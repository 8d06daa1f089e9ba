#pragma once
// The broker side's diagnostic trace: time-stamped lines "[%Y-%m-%d %H:%M:%S.mmm] message" (local time) to
// standard error, each also appended to the debug log file once init_debug_log has named one.
//
// Any thread may write. Each line is one write to standard error and one open-append-close of the file;
// file errors are swallowed, and SIGPIPE is ignored from the first line on so that a closed standard error
// cannot end the process.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::core {

// Writes a line only while the run-time switch is on; with it off this costs one atomic load.
void debug_log(std::string_view message);
// Writes a line whatever the switch.
void debug_log_line(std::string_view message);

// Names the file (replacing an earlier one) and sets the switch. Creates the missing folders leading to the
// file, ignoring failures; an empty path or a bare file name creates nothing (an empty path makes every file
// write fail silently, so lines reach standard error only).
void init_debug_log(const std::filesystem::path& path, bool enabled);

// The run-time switch, and its atomic inversion for toggle_debug: answers the value before the change.
bool debug_log_enabled();
bool toggle_debug_log_enabled();
// The file lines are appended to; nothing until init_debug_log has run.
std::optional<std::filesystem::path> debug_log_path();

// Whether ORVANE_DEBUG is present with a valid UTF-8 value (an empty value counts), read now.
bool debug_env_enabled();
// The snapshot's "[state]" gate: debug_env_enabled() read once, at the first call, for the whole process.
bool is_debug_enabled();

// One line as the writers produce it, line break included, for the given moment.
std::string format_debug_line(std::chrono::system_clock::time_point when, std::string_view message);

// A plain line (no time stamp, no file) to standard error, the line break added; one write, errors ignored.
void write_stderr_line(std::string_view text);

// The answer of toggle_debug: {"enabled":…,"log_file":…}, log_file null when no path was ever set.
struct ToggleDebugResult {
  bool enabled = false;
  std::optional<std::string> log_file;
  bool operator==(const ToggleDebugResult&) const = default;
};
void append_json(std::string& out, const ToggleDebugResult& result);

}  // namespace orvane::core
