#include "runtime/async_mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/runtime.hpp"
#include "testkit/eventually.hpp"

namespace orvane::runtime {
namespace {

using namespace std::chrono_literals;
using testkit::eventually;

Task<> yield() { co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable); }

// Waiters of both kinds join the queue one at a time in a known order; the lock must reach them in
// exactly that order.
TEST(AsyncMutex, GrantsTheLockInArrivalOrderAcrossTasksAndThreads) {
  Runtime rt;
  AsyncMutex<std::vector<int>> m;
  auto first = m.try_lock();
  ASSERT_TRUE(first);

  std::vector<JoinHandle<void>> tasks;
  std::vector<std::thread> threads;
  constexpr int kWaiters = 12;
  for (int i = 0; i < kWaiters; ++i) {
    if (i % 3 == 2) {
      threads.emplace_back([&m, i] { m.blocking_lock()->push_back(i); });
    } else {
      tasks.push_back(rt.spawn([](AsyncMutex<std::vector<int>>& mx, int id) -> Task<> {
        auto g = co_await mx.lock();
        co_await yield();  // hold it across a suspension
        g->push_back(id);
      }(m, i)));
    }
    ASSERT_TRUE(eventually([&] { return m.queued() == static_cast<std::size_t>(i + 1); }));
  }
  first->unlock();
  for (auto& t : tasks) EXPECT_TRUE(t.blocking_join().has_value());
  for (auto& t : threads) t.join();

  std::vector<int> expected(kWaiters);
  for (int i = 0; i < kWaiters; ++i) expected[i] = i;
  EXPECT_EQ(*m.blocking_lock(), expected);
}

TEST(AsyncMutex, BlockingPoolThreadsAndTasksShareItSafely) {
  Runtime rt;
  AsyncMutex<long> counter(0);
  constexpr int kRounds = 300;
  std::vector<JoinHandle<void>> work;
  for (int i = 0; i < 4; ++i) {
    work.push_back(rt.spawn([](AsyncMutex<long>& c) -> Task<> {
      for (int r = 0; r < kRounds; ++r) {
        auto g = co_await c.lock();
        const long seen = *g;
        co_await yield();  // another holder would be caught overwriting here
        *g = seen + 1;
      }
    }(counter)));
    work.push_back(rt.spawn_blocking([&counter] {
      for (int r = 0; r < kRounds; ++r) {
        auto g = counter.blocking_lock();
        const long seen = *g;
        std::this_thread::yield();
        *g = seen + 1;
      }
    }));
  }
  for (auto& w : work) EXPECT_TRUE(w.blocking_join().has_value());
  EXPECT_EQ(*counter.blocking_lock(), 8L * kRounds);
}

// An aborted waiter must leave the queue: neither a lost wake-up for those behind it nor a lock
// that stays held because it was granted to a task that is gone.
TEST(AsyncMutex, AnAbortedWaiterLeavesTheQueueCleanly) {
  Runtime rt;
  AsyncMutex<int> m(0);
  auto held = m.try_lock();
  auto waiter = [](AsyncMutex<int>& mx, int id) -> Task<> {
    auto g = co_await mx.lock();
    *g = id;
  };
  auto a = rt.spawn(waiter(m, 1));
  ASSERT_TRUE(eventually([&] { return m.queued() == 1; }));
  auto b = rt.spawn(waiter(m, 2));
  ASSERT_TRUE(eventually([&] { return m.queued() == 2; }));

  a.abort();
  EXPECT_TRUE(a.blocking_join().error().is_cancelled());
  EXPECT_EQ(m.queued(), 1u);
  held.reset();
  EXPECT_TRUE(b.blocking_join().has_value());
  EXPECT_EQ(*m.blocking_lock(), 2);
}

TEST(AsyncMutex, AbortsRacingTheHandOffNeverStrandTheLock) {
  Runtime rt;
  AsyncMutex<int> m(0);
  for (int round = 0; round < 200; ++round) {
    auto held = m.try_lock();
    ASSERT_TRUE(held);
    std::vector<JoinHandle<void>> waiters;
    for (int i = 0; i < 4; ++i) {
      waiters.push_back(rt.spawn([](AsyncMutex<int>& mx) -> Task<> {
        auto g = co_await mx.lock();
        ++*g;
      }(m)));
    }
    held.reset();  // the hand-off and the aborts below race
    for (auto& w : waiters) w.abort();
    for (auto& w : waiters) (void)w.blocking_join();
    ASSERT_TRUE(m.try_lock()) << "round " << round;
  }
}

TEST(AsyncMutex, TryLockAndGuards) {
  AsyncMutex<int> m(5);
  auto g = m.try_lock();
  ASSERT_TRUE(g);
  EXPECT_FALSE(m.try_lock());
  MutexGuard<int> moved = std::move(*g);
  EXPECT_FALSE(g->owns_lock());
  EXPECT_EQ(*moved, 5);
  moved.unlock();
  moved.unlock();  // a second unlock is a no-op
  EXPECT_TRUE(m.try_lock());
}

}  // namespace
}  // namespace orvane::runtime
