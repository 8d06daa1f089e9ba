/*
 * Writes text unbuffered to standard error and drops failures.
 */
#include "platform/standard_error.hpp"

#include <unistd.h>

#include <csignal>
#include <mutex>

#include "file_descriptor.posix.hpp"

namespace orvane::platform {

void ignore_broken_pipe() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

void write_standard_error(std::string_view text) {
  // Must come first: otherwise a reader that closed the pipe would end the process through
  // SIGPIPE.
  ignore_broken_pipe();
  (void)write_all(STDERR_FILENO, text);
}

}  // namespace orvane::platform
