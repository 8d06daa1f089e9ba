#include "core/state/format_epoch_ms_utc.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace orvane::core {
namespace {

TEST(FormatEpochMsUtc, CoversTheWholeFourDigitYearRange) {
  const struct {
    std::int64_t ms;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1700000000123, "2023-11-14T22:13:20Z"},  // milliseconds dropped, never rounded
      {1700000000999, "2023-11-14T22:13:20Z"},
      {86'399'999, "1970-01-01T23:59:59Z"},
      {-1000, "1969-12-31T23:59:59Z"},
      {-86'400'000, "1969-12-31T00:00:00Z"},
      {951'782'400'000, "2000-02-29T00:00:00Z"},
      {4'107'542'400'000, "2100-03-01T00:00:00Z"},  // 2100 is no leap year
      {-62'167'219'200'000, "0000-01-01T00:00:00Z"},
      {253'402'300'799'999, "9999-12-31T23:59:59Z"},
      {-1, ""},  // negative and not a whole second
      {-1500, ""},
      {-62'167'219'201'000, ""},  // year -1
      {253'402'300'800'000, ""},  // year 10000
      {std::numeric_limits<std::int64_t>::max(), ""},
      {std::numeric_limits<std::int64_t>::min(), ""},
      {std::numeric_limits<std::int64_t>::min() + 808, ""},  // a whole second, far outside the calendar
  };
  for (const auto& c : cases) EXPECT_EQ(format_epoch_ms_utc(c.ms), c.text) << c.ms;
}

}  // namespace
}  // namespace orvane::core
