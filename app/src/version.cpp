/*
 * Hands out the ORVANE_VERSION text as a view.
 */
#include "app/version.hpp"

namespace orvane::app {
std::string_view build_version() { return ORVANE_VERSION; }
}  // namespace orvane::app
