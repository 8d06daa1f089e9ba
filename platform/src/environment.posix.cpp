/*
 * Sets a process environment variable, replacing an earlier value, through null-terminated copies
 * of both views.
 */
#include "platform/environment.hpp"

#include <cstdlib>
#include <string>

namespace orvane::platform {

bool set_environment_variable(std::string_view name, std::string_view value) {
  return ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1) == 0;
}

}  // namespace orvane::platform
