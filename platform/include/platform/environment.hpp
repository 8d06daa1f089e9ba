#pragma once
// Changes to the process's environment. Not safe while another thread reads the environment: call before any
// thread starts.
#include <string_view>

namespace orvane::platform {

// Sets (or replaces) the variable; false when the system refuses.
bool set_environment_variable(std::string_view name, std::string_view value);

}  // namespace orvane::platform
