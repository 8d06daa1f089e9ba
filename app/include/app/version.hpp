#pragma once
#include <string_view>

namespace orvane::app {
// The build version text shown at start-up and answered by get_version.
std::string_view build_version();
}  // namespace orvane::app
