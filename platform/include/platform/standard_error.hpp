#pragma once
// The process's standard error, written without buffering, for lines that must get out even as the process ends.
#include <string_view>

namespace orvane::platform {

// A closed standard error (the reading end of its pipe gone) must not end the process: from the first call on,
// writing to a broken pipe fails instead of raising SIGPIPE.
void ignore_broken_pipe();

// The whole text, or as much as the operating system takes; a failure is dropped. Ignores broken pipes first.
void write_standard_error(std::string_view text);

}  // namespace orvane::platform
