#pragma once
// The process-wide structured logger: records at INFO and above on standard output, each with its time stamp,
// level, target and message. It is also the default logger, so libraries logging through spdlog's default
// interface land in it. The target of the program's own records is "orvane2".
#include <string>
#include <string_view>

#include "runtime/result.hpp"
#include "webview/platform_log.hpp"

namespace orvane::app {

inline constexpr std::string_view kLogTarget = "orvane2";

// Colour is on unless NO_COLOR holds a non-empty text; an empty or non-UTF-8 value leaves it on.
bool colour_enabled(const char* no_color);

// Installs the logger once; a second install fails and leaves the first in place.
runtime::Result<void, std::string> install_logger(bool colour);

// Writes one INFO record of the given target (the program's own when none is given).
void log_info(std::string_view message, std::string_view target = kLogTarget);
void log_warn(std::string_view message, std::string_view target = kLogTarget);
void log_error(std::string_view message, std::string_view target = kLogTarget);

// One message of the desktop libraries as a record of this logger: its domain is the target ("glib" when it
// names none), its text escaped like every outside text, its level kept (debug is below the logger's INFO).
void log_platform_record(const platform::webview::PlatformLogRecord& record);

}  // namespace orvane::app
