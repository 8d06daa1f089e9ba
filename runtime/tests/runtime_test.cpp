/*
 * Exercises the runtime from plain test threads: coroutines are spawned or driven with block_on,
 * blocking jobs go to a separate set of threads, and the handles report a value, a failure or a
 * cancellation. Promises hold a worker or a job in place so that a test can fix the order of
 * abort, wake-up and release. Most of the weight lies on aborts, on the growth and retirement of
 * blocking threads, and on what handles report once the runtime is destroyed.
 */
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/async_mutex.hpp"
#include "runtime/channel.hpp"
#include "runtime/select.hpp"
#include "runtime/watch.hpp"
#include "testkit/eventually.hpp"

namespace orvane::runtime {
namespace {

using namespace std::chrono_literals;
using testkit::eventually;

// Suspends only the coroutine, on a timer of its own executor, so the worker stays free for other
// tasks. The timer lives in the coroutine frame for the length of the wait.
Task<> sleep_for(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

TEST(Runtime, TasksAndJobsHandBackTheirValues) {
  Runtime rt;
  // Result has no default constructor: a task may still yield one.
  auto task = rt.spawn([]() -> Task<Result<int, std::string>> { co_return unexpected(std::string("no")); }());
  auto job = rt.spawn_blocking([] { return std::string("done"); });
  auto nothing = rt.spawn([]() -> Task<> { co_return; }());

  auto r = task.blocking_join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->error(), "no");
  EXPECT_EQ(job.blocking_join().value(), "done");
  EXPECT_TRUE(nothing.blocking_join().has_value());
  EXPECT_EQ(rt.block_on([]() -> Task<int> { co_return 7; }()), 7);
}

TEST(Runtime, AnEscapingExceptionReadsAsTaskJoinError) {
  Runtime rt;
  auto task = rt.spawn([]() -> Task<int> {
    co_await sleep_for(1ms);
    throw std::runtime_error("boom");
  }());
  auto job = rt.spawn_blocking([]() -> int {
    // The throw depends on the thread's role, so the job fails as expected only when it really
    // runs on a blocking thread; otherwise it returns 0 and the check below fails.
    if (Runtime::on_blocking_thread()) throw std::runtime_error("bang");
    return 0;
  });

  // The pairs hold pointers so that the loop joins the two handles themselves, although their
  // origins differ: one is a coroutine, the other a job.
  for (auto [handle, text] : {std::pair{&task, "Task join error: boom"}, std::pair{&job, "Task join error: bang"}}) {
    auto r = rt.block_on(handle->join());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, JoinError::Kind::Failed);
    EXPECT_EQ(r.error().to_string(), text);
  }
  // block_on has no handle to report through: the exception reaches the caller with its own type,
  // not as a JoinError.
  EXPECT_THROW(rt.block_on([]() -> Task<> { throw std::logic_error("x"); }()), std::logic_error);
}

// Every primitive a task can wait on must give way to an abort, and the code after the wait
// (the task's end actions) must not run.
TEST(Runtime, AbortEndsEveryKindOfWaitAndSkipsEndActions) {
  Runtime rt;
  AsyncMutex<> held;
  // Holding the lock here is what makes the "mutex" task wait.
  auto guard = held.try_lock();
  auto [tx, rx] = bounded_channel<int>(1);
  auto [full_tx, full_rx] = bounded_channel<int>(1);
  // The channel has room for one item, so this fills it and the "send" task has to wait.
  ASSERT_TRUE(full_tx.try_send(0));
  auto [wtx, wrx] = watch_channel(false);
  std::promise<void> release_job;
  auto forever = rt.spawn_blocking([f = release_job.get_future()]() mutable { f.wait(); });

  std::atomic<int> ended{0};
  std::atomic<int> started{0};
  // The coroutine reaches the two counters through this closure, not through copies in its frame,
  // so the closure must stay alive until the tasks made from it have ended.
  auto wrap = [&](Task<> wait) -> Task<> {
    ++started;
    co_await std::move(wait);
    ++ended;
  };
  std::vector<std::pair<std::string, JoinHandle<void>>> tasks;
  tasks.emplace_back("timer", rt.spawn(wrap(sleep_for(1h))));
  // These lambdas capture nothing and take what they need as parameters: parameters are kept in
  // the coroutine frame, while the temporary closure is gone at the end of the statement.
  tasks.emplace_back("mutex", rt.spawn(wrap([](AsyncMutex<>& m) -> Task<> { (void)co_await m.lock(); }(held))));
  tasks.emplace_back("recv", rt.spawn(wrap([](Receiver<int>& r) -> Task<> { (void)co_await r.recv(); }(rx))));
  tasks.emplace_back("send", rt.spawn(wrap([](Sender<int> s) -> Task<> { (void)co_await s.send(1); }(full_tx))));
  tasks.emplace_back("watch", rt.spawn(wrap([](WatchReceiver<bool> w) -> Task<> { (void)co_await w.changed(); }(wrx))));
  tasks.emplace_back("join", rt.spawn(wrap([](JoinHandle<void>& h) -> Task<> { (void)co_await h.join_for(1h); }(forever))));
  tasks.emplace_back("select", rt.spawn(wrap([](Receiver<int>& r, WatchReceiver<bool> w) -> Task<> {
    Interval slow(co_await boost::asio::this_coro::executor, 1h);
    // The first tick is due at once. Unless it is used up here, the select would return
    // immediately instead of waiting.
    co_await slow.tick();
    (void)co_await select_biased(changed(w), recv(r), tick(slow));
  }(rx, wrx))));

  // The counter goes up before the wait begins, so it proves only that every task has started.
  ASSERT_TRUE(eventually([&] { return started == static_cast<int>(tasks.size()); }));
  std::this_thread::sleep_for(20ms);  // let every task reach its wait
  for (auto& [name, handle] : tasks) handle.abort();
  for (auto& [name, handle] : tasks) {
    auto r = handle.blocking_join();
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().kind, JoinError::Kind::Cancelled) << name;
  }
  EXPECT_EQ(ended, 0);
  EXPECT_EQ(held.queued(), 0u);

  // The sources stay usable after their waiters were aborted.
  ASSERT_TRUE(tx.try_send(5));
  // Neither the aborted "recv" task nor the aborted "select" task, which waited on the same
  // receiver, took the value.
  EXPECT_EQ(rx.try_recv().value(), 5);
  guard.reset();
  EXPECT_TRUE(held.try_lock());
  release_job.set_value();
}

TEST(Runtime, AbortBeforeTheTaskRunsCancelsItAtItsFirstWait) {
  Runtime rt(RuntimeOptions{.worker_threads = 1});
  std::promise<void> release;
  // Keep the one worker busy so that the task cannot start before the abort.
  boost::asio::post(rt.executor(), [f = release.get_future()]() mutable { f.wait(); });
  std::atomic<bool> before{false}, after{false};
  auto [tx, rx] = watch_channel(false);
  auto task = rt.spawn([](std::atomic<bool>& b, std::atomic<bool>& a, WatchReceiver<bool> never) -> Task<> {
    b = true;
    (void)co_await never.changed();
    a = true;
  }(before, after, rx));
  // The abort has to be issued before the release, while the task is still queued behind the
  // blocked worker.
  task.abort();
  release.set_value();
  auto r = task.blocking_join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_cancelled());
  // An early abort does not keep the body from starting: the code up to the first wait still runs.
  EXPECT_TRUE(before);
  EXPECT_FALSE(after);
}

// The wake-up of the wait arrives after the abort was issued but before it was delivered: the task
// still ends at that wait.
TEST(Runtime, AnAbortRacingAWakeUpStillSkipsTheEndActions) {
  Runtime rt(RuntimeOptions{.worker_threads = 1});
  auto [tx, rx] = watch_channel(false);
  std::atomic<bool> after{false};
  auto task = rt.spawn([](WatchReceiver<bool> r, std::atomic<bool>& a) -> Task<> {
    (void)co_await r.changed();
    a = true;
  }(rx, after));
  // Each round trip goes through the single worker, which gives the task queued earlier its turn
  // to run up to its wait.
  for (int i = 0; i < 3; ++i) rt.block_on(sleep_for(0ms));  // the task is waiting now
  std::promise<void> release;
  boost::asio::post(rt.executor(), [f = release.get_future()]() mutable { f.wait(); });
  task.abort();      // delivered once the worker is free...
  tx.send(true);     // ...but the wake-up is queued by then too
  release.set_value();
  auto r = task.blocking_join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_FALSE(after);
}

TEST(Runtime, DroppingAHandleLeavesTheTaskRunning) {
  Runtime rt;
  auto [tx, rx] = unbounded_channel<int>();
  rt.spawn([](UnboundedSender<int> s) -> Task<> {
    co_await sleep_for(5ms);
    (void)s.send(1);
  }(tx));
  // The task owns a copy of the sender, and its handle was discarded at once; the value arrives
  // all the same.
  EXPECT_EQ(rx.blocking_recv(), 1);
}

TEST(Runtime, JoinForTimesOutAndCanJoinAgain) {
  Runtime rt;
  std::promise<void> go;
  auto job = rt.spawn_blocking([f = go.get_future()]() mutable {
    f.wait();
    return 3;
  });
  // The outer optional tells whether the wait ended in time, the inner result is the job's own. A
  // timeout leaves the result in place for a later join.
  EXPECT_EQ(rt.block_on(job.join_for(20ms)), std::nullopt);
  EXPECT_FALSE(job.is_finished());
  go.set_value();
  auto r = rt.block_on(job.join_for(10s));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->value(), 3);
  EXPECT_FALSE(rt.block_on(job.join())) << "a result is taken once";
}

TEST(Runtime, LongRunningJobsNeverStarveShortOnes) {
  Runtime rt;
  std::promise<void> release;
  std::shared_future<void> hold = release.get_future().share();
  std::vector<JoinHandle<void>> loops;
  // Each job copies the shared future, so a single set_value later frees all 24.
  for (int i = 0; i < 24; ++i) loops.push_back(rt.spawn_blocking([hold] { hold.wait(); }));
  auto short_job = rt.spawn_blocking([] { return 1; });
  // This join comes before the release, so it can return only if the short job got a thread beside
  // the 24 that are held: 25 in all.
  EXPECT_EQ(short_job.blocking_join().value(), 1);
  EXPECT_GE(rt.blocking_thread_count(), 25u);
  release.set_value();
  for (auto& l : loops) EXPECT_TRUE(l.blocking_join().has_value());
}

TEST(Runtime, AtTheCapJobsQueueAndAnAbortedQueuedJobNeverRuns) {
  Runtime rt(RuntimeOptions{.max_blocking_threads = 1});
  std::promise<void> release;
  auto first = rt.spawn_blocking([f = release.get_future()]() mutable { f.wait(); });
  std::atomic<bool> ran{false};
  auto queued = rt.spawn_blocking([&] { ran = true; });
  auto next = rt.spawn_blocking([] { return 2; });
  EXPECT_EQ(rt.blocking_thread_count(), 1u);
  // Aborted while the first job still occupies the only thread, so this one is certain to be in
  // the queue.
  queued.abort();
  release.set_value();
  // Once the job behind it has finished, the queue has moved past the aborted one, which makes the
  // check on ran meaningful.
  EXPECT_EQ(next.blocking_join().value(), 2);
  auto r = queued.blocking_join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_FALSE(ran);
}

TEST(Runtime, IdleBlockingThreadsRetire) {
  Runtime rt(RuntimeOptions{.blocking_keep_alive = 20ms});
  EXPECT_TRUE(rt.spawn_blocking([] {}).blocking_join().has_value());
  EXPECT_TRUE(eventually([&] { return rt.blocking_thread_count() == 0; }));
  // With the count back at zero, a new job must bring up a thread again.
  EXPECT_TRUE(rt.spawn_blocking([] { return true; }).blocking_join().value());
}

TEST(Runtime, ThreadsKnowTheirRole) {
  Runtime rt;
  EXPECT_FALSE(Runtime::on_worker_thread());
  EXPECT_FALSE(Runtime::on_blocking_thread());
  // block_on runs the coroutine on a worker, not on the thread that calls it.
  EXPECT_TRUE(rt.block_on([]() -> Task<bool> { co_return Runtime::on_worker_thread(); }()));
  EXPECT_TRUE(rt.spawn_blocking([] { return Runtime::on_blocking_thread() && !Runtime::on_worker_thread(); })
                  .blocking_join()
                  .value());
}

// Nothing waits forever on a runtime that is gone: a task stuck in a wait is aborted, a queued job
// is dropped, and a job still running past the shutdown wait finishes later on its own thread.
TEST(Runtime, ShutdownEndsWhatIsLeftAndHandlesOutliveIt) {
  JoinHandle<void> pending_task;
  JoinHandle<int> queued_job;
  JoinHandle<bool> straggler;
  // Declared before the runtime's scope because the straggler still uses this mutex on its own
  // thread after the runtime is gone.
  AsyncMutex<> never;
  auto guard = never.try_lock();
  {
    Runtime rt(RuntimeOptions{.max_blocking_threads = 1, .shutdown_timeout = 50ms});
    pending_task = rt.spawn([](AsyncMutex<>& m) -> Task<> { (void)co_await m.lock(); }(never));
    ASSERT_TRUE(eventually([&] { return never.queued() == 1; }));
    straggler = rt.spawn_blocking([&never] { return never.blocking_lock().owns_lock(); });
    // Two waiters mean that the straggler now occupies the only blocking thread, so the job
    // spawned next stays queued until shutdown.
    ASSERT_TRUE(eventually([&] { return never.queued() == 2; }));
    queued_job = rt.spawn_blocking([] { return 1; });
  }
  EXPECT_EQ(never.queued(), 1u) << "the aborted task left the queue; the straggler still waits";
  auto task = pending_task.blocking_join();
  ASSERT_FALSE(task);
  EXPECT_TRUE(task.error().is_cancelled());
  auto job = queued_job.blocking_join();
  ASSERT_FALSE(job);
  EXPECT_TRUE(job.error().is_cancelled());

  // Unlocking lets the straggler take the mutex and finish, and its handle still delivers the
  // value without a runtime.
  guard.reset();
  EXPECT_TRUE(straggler.blocking_join().value());
}

}  // namespace
}  // namespace orvane::runtime
