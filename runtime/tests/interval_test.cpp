#include "runtime/interval.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "runtime/runtime.hpp"

namespace orvane::runtime {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Interval, FirstTickAtOnceThenEveryPeriod) {
  Runtime rt;
  auto waited = rt.block_on([]() -> Task<std::pair<Clock::duration, Clock::duration>> {
    Interval iv(co_await boost::asio::this_coro::executor, 200ms);
    const auto start = Clock::now();
    co_await iv.tick();
    const auto first = Clock::now() - start;
    co_await iv.tick();
    co_return std::pair{first, Clock::now() - start};
  }());
  EXPECT_LT(waited.first, 100ms);
  EXPECT_GE(waited.second, 200ms);
}

// A consumer that was busy for several periods gets one late tick, not a burst, and the schedule
// stays on the grid of the first tick.
constexpr auto period = 100ms;

TEST(Interval, MissedTicksAreSkipped) {
  Runtime rt;
  // A run where this thread was held up so long that the next tick became due while it checked
  // proves nothing either way: it is tried again.
  bool conclusive = false;
  for (int attempt = 0; attempt < 5 && !conclusive; ++attempt) {
    conclusive = rt.block_on([]() -> Task<bool> {
      Interval iv(co_await boost::asio::this_coro::executor, period);
      const auto start = iv.next_tick();
      co_await iv.tick();
      std::this_thread::sleep_for(period * 3 + period / 5);  // busy through three ticks

      const auto before = Clock::now();
      const bool late_tick = iv.poll_tick();
      const bool burst = iv.poll_tick();
      const auto next = iv.next_tick();
      if (Clock::now() >= start + 4 * period || before < start + 3 * period) co_return false;
      EXPECT_TRUE(late_tick) << "one late tick is due";
      EXPECT_FALSE(burst) << "the missed ones are not delivered as a burst";
      EXPECT_EQ(next, start + 4 * period);
      co_return true;
    }());
  }
  EXPECT_TRUE(conclusive);
}

}  // namespace
}  // namespace orvane::runtime
