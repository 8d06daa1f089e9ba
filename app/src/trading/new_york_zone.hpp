#pragma once
// The time zone of the US trading day. Looked up once: the lookup walks the time-zone database.
#include <date/tz.h>

namespace orvane::app::detail {

// Null when the system has no time-zone database or no entry for New York.
const date::time_zone* new_york_zone();

}  // namespace orvane::app::detail
