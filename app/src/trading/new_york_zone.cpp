/*
 * Looks up the New York time zone on the first call and keeps the answer, a failed lookup
 * included.
 */
#include "new_york_zone.hpp"

#include <exception>

namespace orvane::app::detail {

const date::time_zone* new_york_zone() {
  static const date::time_zone* const zone = []() -> const date::time_zone* {
    try {
      return date::locate_zone("America/New_York");
    } catch (const std::exception&) {
      return nullptr;
    }
  }();
  return zone;
}

}  // namespace orvane::app::detail
