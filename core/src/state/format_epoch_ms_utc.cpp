/*
 * Turns milliseconds since 1970 into UTC text to the second, such as 1970-01-01T00:00:00Z, or an
 * empty string when the time is not representable here.
 */
#include "core/state/format_epoch_ms_utc.hpp"

#include <fmt/format.h>

namespace orvane::core {
namespace {

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Howard Hinnant's days_from_civil inverse: proleptic Gregorian date of a day count from 1970-01-01.
CivilDate civil_from_days(std::int64_t z) {
  // Counts from 0000-03-01 instead, so a leap day falls at the end of its year. Day 0 becomes
  // 719468: era 4, year 369 of the era, day 306, hence 1 January 1970.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
  return {y, m, d};
}

}  // namespace

std::string format_epoch_ms_utc(std::int64_t epoch_ms) {
  // Before 1970 only whole seconds are accepted: -1000 is formatted, -1500 gives empty text. Later
  // times just lose their milliseconds.
  if (epoch_ms < 0 && epoch_ms % 1000 != 0) return {};
  const std::int64_t seconds = epoch_ms / 1000;
  std::int64_t days = seconds / 86400;
  std::int64_t rest = seconds % 86400;
  // Second -1 divides to day 0, rest -1, and becomes day -1, rest 86399, that is 23:59:59.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  const CivilDate date = civil_from_days(days);
  if (date.year < 0 || date.year > 9999) return {};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", date.year, date.month, date.day, rest / 3600,
                     rest % 3600 / 60, rest % 60);
}

}  // namespace orvane::core
