// What the gateway's depth rows, trades, volume ticks and RT Volume prints become.
#include "depthscope/clients/ibkr_records.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

#include "testkit/scoped_env.hpp"

namespace orvane::depthscope {
namespace {

namespace tws = net::tws;
// The two ends of the 64-bit range are what a size too large or too small for the type is expected
// to become.
constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
constexpr auto kMin = std::numeric_limits<std::int64_t>::min();

// Going toward zero turns -5.7 into -5, where rounding down would give -6. NaN and values outside
// the range need their own handling, since a plain cast of them is undefined in C++. 0x1p63 is the
// tightest upper case: it is one more than kMax, which a double can't hold exactly, while -0x1p63
// is exactly kMin.
TEST(IbkrRecords, SizesTruncateTowardZeroAndSaturate) {
  struct Case {
    double size;
    std::int64_t expected;
  } cases[] = {{250.0, 250},  {99.9, 99},     {-5.7, -5},    {std::nan(""), 0},
               {1e30, kMax},  {-1e30, kMin},  {0x1p63, kMax}, {-0x1p63, kMin},
               {std::numeric_limits<double>::infinity(), kMax}};
  for (const auto& c : cases) EXPECT_EQ(saturating_size(c.size), c.expected) << c.size;
}

// Side 1 alone is a bid, so 0, 2 and -1 come out as asks. Operation 0 inserts and 2 deletes; 1 and
// the unknown values 3 and -1 become updates. A missing market maker and an empty one both give an
// empty exchange.
TEST(IbkrRecords, DepthRowsMapSideOperationAndMarketMaker) {
  struct Case {
    int side;
    int operation;
    std::optional<std::string> maker;
    BookSide expected_side;
    DepthOperation expected_operation;
    std::string expected_exchange;
  } cases[] = {
      {1, 0, std::nullopt, BookSide::Bid, DepthOperation::Insert, ""},
      {0, 1, "ARCA", BookSide::Ask, DepthOperation::Update, "ARCA"},
      {2, 2, "NSDQ", BookSide::Ask, DepthOperation::Delete, "NSDQ"},
      {-1, 3, std::nullopt, BookSide::Ask, DepthOperation::Update, ""},
      {1, -1, "", BookSide::Bid, DepthOperation::Update, ""},
  };
  for (const auto& c : cases) {
    tws::DepthRow row;
    row.position = 4;
    row.side = c.side;
    row.operation = c.operation;
    row.market_maker = c.maker;
    row.price = 189.51;
    row.size = 300.9;
    EXPECT_EQ(depth_update_from(row),
              (DepthUpdate{4, c.expected_side, c.expected_operation, 189.51, 300, c.expected_exchange}))
        << "side " << c.side << " operation " << c.operation;
  }
}

// TZ takes effect in the C library only at tzset().
class InZone {
 public:
  explicit InZone(const std::string& tz) {
    // The variable must be set before tzset(), which reads it at that moment.
    env_.emplace().set("TZ", tz);
    tzset();
  }
  ~InZone() {
    // The override is ended by hand because members are destroyed only after the destructor body,
    // so tzset() would otherwise still read this test's zone.
    env_.reset();
    tzset();
  }

 private:
  std::optional<testkit::ScopedEnv> env_;
};

// EST5 lies five hours behind UTC with no daylight saving, so a conversion that used local time
// would give 09:03:07 for the first trade.
TEST(IbkrRecords, TickByTickTimesAreUtcInEveryZone) {
  for (const char* zone : {"UTC", "EST5"}) {
    InZone z(zone);
    tws::TickByTick trade;
    trade.time = 1765893787;  // 2025-12-16 14:03:07 UTC
    trade.price = 189.52;
    trade.size = 100.7;
    trade.exchange = "NASDAQ";
    EXPECT_EQ(trade_tick_from(trade), (TradeTick{"14:03:07", 189.52, 100, "NASDAQ"})) << zone;
    trade.time = 1765875901;  // 09:05:01 UTC
    EXPECT_EQ(trade_tick_from(trade).time, "09:05:01") << zone;
    // One second before the epoch belongs to the previous day, so the time of day has to wrap to
    // its last second and not turn negative.
    trade.time = -1;
    EXPECT_EQ(trade_tick_from(trade).time, "23:59:59") << zone;
  }
}

TEST(IbkrRecords, OnlyTheVolumeTickGivesAVolume) {
  EXPECT_EQ(volume_from(tws::TickSize{7, 8, 5.0}), (RtVolume{500.0, 0.0}));
  EXPECT_EQ(volume_from(tws::TickSize{7, 0, 5.0}), std::nullopt);
  EXPECT_EQ(volume_from(tws::TickSize{7, 8, std::nullopt}), std::nullopt);
}

// The third field counts milliseconds. 1765893787999 loses its 999 ms and is 14:03:07 UTC, hence
// 09:03:07 in EST5. Zero is 19:00:00 there, on the evening before the epoch. For -1 the division
// must round down: cutting toward zero would give 00:00:00.
TEST(IbkrRecords, RtVolumePrintTimesAreLocal) {
  struct Case {
    const char* zone;
    const char* print;
    const char* time;
  } cases[] = {
      {"UTC", "12.50;300;0;450;12.43;true", "00:00:00"},
      {"EST5", "12.50;300;0;450;12.43;true", "19:00:00"},
      {"EST5", "12.50;300;1765893787999;450;12.43;true", "09:03:07"},
      {"UTC", "12.50;300;-1;450;12.43;true", "23:59:59"},
      {"UTC", "12.50;300;+61000;450;12.43;true", "00:01:01"},
  };
  for (const auto& c : cases) {
    InZone z(c.zone);
    const auto p = parse_rt_volume(c.print);
    ASSERT_TRUE(p) << c.print;
    // The 450 in the print is not passed on: the volume stays 0 and only the fifth field, 12.43,
    // is carried.
    EXPECT_EQ(p->volume, (RtVolume{0.0, 12.43}));
    EXPECT_EQ(p->trade, (TradeTick{c.time, 12.5, 300, ""})) << c.zone << " " << c.print;
  }
}

// A print needs at least five fields, with a finite, fully numeric price, size and fifth field; a
// leading space, a doubled sign or hex notation rejects it.
TEST(IbkrRecords, RtVolumePrintFieldsAreReadStrictly) {
  // The zone is fixed because the last two cases turn time 0 into 00:00:00, which is true only in
  // UTC.
  InZone z("UTC");
  struct Case {
    const char* print;
    std::optional<TradeTick> trade;  // nullopt: no record at all
    double vwap = 0;
  } cases[] = {
      {"12.50;300;0;450", std::nullopt},
      {";300;0;450;12.43;true", std::nullopt},
      {"12.50;;0;450;12.43", std::nullopt},
      {"12.50;300;0;450;", std::nullopt},
      {" 12.50;300;0;450;12.43", std::nullopt},
      {"inf;300;0;450;12.43", std::nullopt},
      {"nan;300;0;450;12.43", std::nullopt},
      {"+-12.5;300;0;450;12.43", std::nullopt},
      {"0x10;300;0;450;12.43", std::nullopt},
      // The time is the one field whose failure keeps the print.
      {"12.50;300;;450;12.43", TradeTick{"", 12.5, 300, ""}, 12.43},
      {"12.50;300;12:03:07;450;12.43", TradeTick{"", 12.5, 300, ""}, 12.43},
      {"12.50;300;1.5e3;450;12.43", TradeTick{"", 12.5, 300, ""}, 12.43},
      {"12.50;300;99999999999999999999;450;12.43", TradeTick{"", 12.5, 300, ""}, 12.43},
      // Signs of both kinds, exponents, and fields 3 and 5 on are never read.
      {"+12.5;+3e2;0;x;-1.25E1;y;z", TradeTick{"00:00:00", 12.5, 300, ""}, -12.5},
      {".5;1e30;0;;.25", TradeTick{"00:00:00", 0.5, kMax, ""}, 0.25},
  };
  for (const auto& c : cases) {
    const auto p = parse_rt_volume(c.print);
    // Rejected prints stop here, as the checks below dereference both optionals.
    if (!c.trade) {
      EXPECT_EQ(p, std::nullopt) << c.print;
      continue;
    }
    ASSERT_TRUE(p) << c.print;
    EXPECT_EQ(p->trade, *c.trade) << c.print;
    EXPECT_EQ(p->volume, (RtVolume{0.0, c.vwap})) << c.print;
  }
}

}  // namespace
}  // namespace orvane::depthscope
