/*
 * Feeds order book snapshots to DepthStats and checks the figures that come back: pressure and its
 * z-score, the running imbalance sums over 5, 20 and 100 updates, and the upticks and downticks of
 * the best bid. Most tests go through two helpers that turn a pair of side totals into levels and
 * pass them to update. As the results depend on earlier updates, each case starts with a new
 * object. The file also replaces the global new and delete with counting versions, which the last
 * test uses to show that updates do not allocate.
 */
#include "depthscope/depth_stats.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <optional>
#include <utility>
#include <vector>

namespace {
// Atomic because the operators below serve every thread of the binary.
std::atomic<std::size_t> g_allocations{0};
}  // namespace

// Counts every allocation of the test binary, so a test can show that a call made none. The whole
// family is replaced so that every new and delete pair meets in malloc and free.
namespace {
void* counted_alloc(std::size_t n) noexcept {
  // Relaxed is enough: only the number matters, and no other data is published through it.
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which the callers would take for a failure, so an empty request
  // asks for one byte.
  return std::malloc(n == 0 ? 1 : n);
}
void* counted_alloc_or_throw(std::size_t n) {
  if (void* p = counted_alloc(n)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t n) {
  return counted_alloc_or_throw(n);
}
void* operator new[](std::size_t n) {
  return counted_alloc_or_throw(n);
}
// The nothrow forms pass the null on to the caller instead of throwing.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return counted_alloc(n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return counted_alloc(n);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}

namespace orvane::depthscope {
namespace {

using Levels = std::vector<AggregatedLevel>;

// One snapshot with the given side totals, split over two levels so the totals are really summed.
struct Snapshot {
  Levels bids;
  Levels asks;
};
Snapshot totals(std::int64_t bid, std::int64_t ask) {
  // Taking the second half as bid - bid / 2 keeps odd totals exact: 5 becomes 2 and 3.
  return {{{10.0, bid / 2, {}}, {9.99, bid - bid / 2, {}}}, {{10.01, ask, {}}}};
}

BookMetrics feed(DepthStats& stats, std::int64_t bid, std::int64_t ask, std::optional<double> best = std::nullopt) {
  const Snapshot s = totals(bid, ask);
  return stats.update(s.bids, s.asks, best);
}

TEST(DepthStats, FirstUpdateHasNoZScoreOrTicksAndSumsEqualTheImbalance) {
  DepthStats stats;
  const BookMetrics m = feed(stats, 300, 100, 10.0);
  // Pressure is 300 / 100 = 3 and imbalance (300 - 100) / 400 = 0.5. With one update in them, all
  // three windows hold the same 0.5.
  EXPECT_EQ(m, (BookMetrics{3.0, std::nullopt, 0.5, 0.5, 0.5, 0, 0}));
}

TEST(DepthStats, PressureAndImbalanceFromTheTotals) {
  struct Case {
    std::int64_t bid;
    std::int64_t ask;
    double pressure;
    double sum_change;  // what the imbalance adds to every running sum
  };
  const Case cases[] = {
      {300, 100, 3.0, 0.5},  {100, 300, 1.0 / 3.0, -0.5},
      {50, 0, 1.0, 1.0},      // no asks: pressure 1.0, whatever the bids
      {0, 0, 1.0, 0.0},       // nothing at all: no imbalance enters the windows
      {-100, 50, -2.0, 0.0},  // a negative total is passed through; the sum is not positive
  };
  for (const Case& c : cases) {
    DepthStats stats;
    // (1 - 3) / 4 = -0.5 puts something into the sums first, so the case checks what is added:
    // after 50 against 0 they stand at -0.5 + 1.0 = 0.5.
    const BookMetrics before = feed(stats, 1, 3);  // imbalance -0.5
    const BookMetrics m = feed(stats, c.bid, c.ask);
    EXPECT_DOUBLE_EQ(m.pressure, c.pressure) << c.bid << "/" << c.ask;
    EXPECT_DOUBLE_EQ(m.cum5, before.cum5 + c.sum_change) << c.bid << "/" << c.ask;
    // Two updates fit into the shortest window, so the three sums cannot differ yet.
    EXPECT_EQ(m.cum5, m.cum20);
    EXPECT_EQ(m.cum5, m.cum100);
  }
}

TEST(DepthStats, HugeTotalsWrapInsteadOfOverflowing) {
  DepthStats stats;
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  const Snapshot s{{{1.0, max, {}}, {1.0, max, {}}}, {{2.0, max, {}}}};
  const BookMetrics m = stats.update(s.bids, s.asks, std::nullopt);
  // The bid total wraps to -2: a meaningless figure, but a defined one.
  EXPECT_DOUBLE_EQ(m.pressure, -2.0 / static_cast<double>(max));
}

TEST(DepthStats, ZScoreStartsOnTheFifthUpdate) {
  DepthStats stats;
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(feed(stats, i, 1).pressure_z, std::nullopt) << i;
  // Pressures 1..5: mean 3, population deviation sqrt(2).
  const auto z = feed(stats, 5, 1).pressure_z;
  ASSERT_TRUE(z.has_value());
  // The latest pressure 5 is 2 above the mean, and the variance is (4 + 1 + 0 + 1 + 4) / 5 = 2.
  EXPECT_NEAR(*z, 2.0 / std::sqrt(2.0), 1e-12);
}

TEST(DepthStats, EqualPressuresGiveZeroNotNone) {
  DepthStats stats;
  BookMetrics m;
  // With five equal pressures the deviation is zero, so a plain division would give 0 / 0.
  for (int i = 0; i < 5; ++i) m = feed(stats, 0, 0);  // pressure 1.0 is still recorded
  EXPECT_EQ(m.pressure_z, 0.0);
}

TEST(DepthStats, PressureWindowForgetsBeyondTwenty) {
  DepthStats stats;
  feed(stats, 100, 1);
  BookMetrics m;
  // Makes 20 updates with the outlier. The mean is (100 + 19) / 20 = 5.95, so the latest pressure
  // of 1 lies below it.
  for (int i = 0; i < 19; ++i) m = feed(stats, 1, 1);
  ASSERT_TRUE(m.pressure_z.has_value());
  EXPECT_LT(*m.pressure_z, 0.0) << "the outlier is still in the window";
  m = feed(stats, 1, 1);
  EXPECT_EQ(m.pressure_z, 0.0) << "the outlier has left the window";
}

TEST(DepthStats, ImbalanceWindowsKeepFiveTwentyAndHundred) {
  DepthStats stats;
  BookMetrics m;
  for (int i = 0; i < 6; ++i) m = feed(stats, 3, 1);  // imbalance 0.5 each
  // Six updates were made: the short window keeps five of them, 5 * 0.5, and the longer ones all
  // six.
  EXPECT_DOUBLE_EQ(m.cum5, 2.5);
  EXPECT_DOUBLE_EQ(m.cum20, 3.0);
  EXPECT_DOUBLE_EQ(m.cum100, 3.0);

  DepthStats full;
  for (int i = 0; i < 100; ++i) m = feed(full, 1, 0);  // imbalance 1.0
  m = feed(full, 0, 1);                                // imbalance -1.0 pushes the first 1.0 out of every window
  // The last -1.0 replaces a 1.0 in each window: 4 - 1 = 3, 19 - 1 = 18 and 99 - 1 = 98.
  EXPECT_DOUBLE_EQ(m.cum5, 3.0);
  EXPECT_DOUBLE_EQ(m.cum20, 18.0);
  EXPECT_DOUBLE_EQ(m.cum100, 98.0);
}

TEST(DepthStats, RunningSumsAreNeverRecomputed) {
  // Totals whose imbalances are -0.6, 0.8, -0.8, -0.2, -0.7, 0.5.
  const std::pair<std::int64_t, std::int64_t> snapshots[] = {{2, 8}, {9, 1}, {1, 9}, {4, 6}, {3, 17}, {15, 5}};
  const double imbalances[] = {-0.6, 0.8, -0.8, -0.2, -0.7, 0.5};
  double running = 0.0;
  // Adds all six values before the oldest is taken off. The order matters, because rounding makes
  // the result depend on it.
  for (const double x : imbalances) running = x + running;
  running -= imbalances[0];
  double recomputed = 0.0;
  for (int i = 1; i < 6; ++i) recomputed += imbalances[i];
  ASSERT_NE(running, recomputed) << "the case must tell the two ways apart";

  DepthStats stats;
  BookMetrics m;
  for (const auto& [bid, ask] : snapshots) m = feed(stats, bid, ask);
  // Compared exactly: the two ways differ only by rounding, which EXPECT_DOUBLE_EQ might let pass.
  EXPECT_EQ(m.cum5, running);
}

TEST(DepthStats, BestBidTicks) {
  struct Case {
    const char* name;
    std::vector<std::optional<double>> best_bids;
    std::uint32_t upticks;
    std::uint32_t downticks;
  };
  std::vector<std::optional<double>> rising;
  // 25 prices make 24 rising moves, of which the window keeps 20.
  for (int i = 0; i < 25; ++i) rising.push_back(10.0 + 0.01 * i);
  // In the case of tiny moves each step is 0.000008. If the reference stayed at 10.0, the last
  // price would be measured as a move of 0.000016 instead.
  const Case cases[] = {
      {"first_best_bid_has_no_direction", {10.0}, 0, 0},
      {"up_and_down", {10.0, 10.01, 10.02, 10.0}, 2, 1},
      {"rising_25_times_keeps_the_last_20", rising, 20, 0},
      {"tiny_moves_count_nothing_but_become_the_reference", {10.0, 10.000008, 10.000016}, 0, 0},
      {"missing_best_bid_keeps_the_reference", {10.0, std::nullopt, 10.5}, 1, 0},
      {"none_at_all", {std::nullopt, std::nullopt}, 0, 0},
  };
  for (const Case& c : cases) {
    DepthStats stats;
    BookMetrics m;
    for (const auto& b : c.best_bids) m = feed(stats, 1, 1, b);
    EXPECT_EQ(m.upticks, c.upticks) << c.name;
    EXPECT_EQ(m.downticks, c.downticks) << c.name;
  }
}

TEST(DepthStats, ResetStartsOver) {
  DepthStats stats;
  // Thirty updates fill the two shorter windows and leave a best bid behind, so anything that
  // survives the reset would change the result below.
  for (int i = 0; i < 30; ++i) feed(stats, 5 + i, 3, 10.0 + 0.01 * i);
  stats.reset();
  EXPECT_EQ(feed(stats, 300, 100, 10.0), (BookMetrics{3.0, std::nullopt, 0.5, 0.5, 0.5, 0, 0}));
}

TEST(DepthStats, UpdatesAllocateNothing) {
  DepthStats stats;
  // Built before the counter is read, because its vectors allocate.
  const Snapshot s = totals(300, 100);
  const std::size_t before = g_allocations.load();
  // 500 updates go well past the longest window of 100, so dropping old values is covered too. The
  // best bid climbs six steps and falls back, which gives ticks both ways.
  for (int i = 0; i < 500; ++i) (void)stats.update(s.bids, s.asks, 10.0 + 0.01 * (i % 7));
  EXPECT_EQ(g_allocations.load(), before);
}

}  // namespace
}  // namespace orvane::depthscope
