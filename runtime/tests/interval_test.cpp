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
TEST(Interval, MissedTicksAreSkipped) {
  Runtime rt;
  rt.block_on([]() -> Task<> {
    constexpr auto period = 100ms;
    Interval iv(co_await boost::asio::this_coro::executor, period);
    const auto start = iv.next_tick();
    co_await iv.tick();
    std::this_thread::sleep_for(period * 3 + period / 5);  // busy through three ticks

    EXPECT_TRUE(iv.poll_tick()) << "one late tick is due";
    EXPECT_FALSE(iv.poll_tick()) << "the missed ones are not delivered as a burst";
    EXPECT_EQ(iv.next_tick(), start + 4 * period);
    EXPECT_GT(iv.next_tick(), Clock::now());
  }());
}

}  // namespace
}  // namespace orvane::runtime
