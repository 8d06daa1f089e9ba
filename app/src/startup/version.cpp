/*
 * Hands out ORVANE_BUILD_VERSION_TEXT, the version that start-up writes to the log.
 */
#include "app/startup/version.hpp"

#include "app/build_version_text.hpp"

namespace orvane::app {
std::string_view build_version() {
  return ORVANE_BUILD_VERSION_TEXT;
}
}  // namespace orvane::app
