/*
 * Exercises bounded and unbounded channels from tasks, plain threads and direct calls: ordering,
 * waiting for room, closing, and the return of refused values. Tests that need a send or receive
 * to be parked run one worker and call settle() after spawning, so that what they assert next is
 * not a race. Several tests drop a sender or receiver by moving it into a variable in its own
 * block, which destroys it at the closing brace.
 */
#include "runtime/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime.hpp"
#include "runtime/unbounded_channel.hpp"

namespace orvane::runtime {
namespace {

using namespace std::chrono_literals;

// With one worker, handlers run in the order they were posted: after settle() every task spawned
// before it has reached its first wait, in spawn order.
void settle(Runtime& rt) {
  // Each round runs a task that goes once through the executor's queue, behind the handlers
  // already there; repeating it covers tasks that need more than one hop to reach their wait.
  for (int i = 0; i < 3; ++i) {
    rt.block_on([]() -> Task<> {
      co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    }());
  }
}

// Parks a send that cannot complete yet; its handle tells whether it has.
JoinHandle<Result<void, int>> park_send(Runtime& rt, Sender<int> tx, int v) {
  // The sender and the value are parameters, not captures: parameters live in the coroutine frame,
  // while captures would die with the temporary lambda.
  return rt.spawn([](Sender<int> s, int value) -> Task<Result<void, int>> { co_return co_await s.send(value); }(tx, v));
}

TEST(BoundedChannel, SendWaitsForRoomAndKeepsOrder) {
  Runtime rt(RuntimeOptions{.worker_threads = 1});
  auto [tx, rx] = bounded_channel<int>(2);
  ASSERT_TRUE(tx.try_send(1));
  ASSERT_TRUE(tx.try_send(2));
  auto refused = tx.try_send(9);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), 9) << "a refused value comes back";

  auto third = park_send(rt, tx, 3);
  // Settling between the two spawns makes sure 3 is parked before 4 arrives.
  settle(rt);
  auto fourth = park_send(rt, tx, 4);
  settle(rt);
  EXPECT_FALSE(third.is_finished());
  EXPECT_FALSE(tx.try_send(5)) << "a try_send must not overtake parked senders";

  std::vector<int> got;
  // The buffer holds only 1 and 2, so 3 and 4 can come only from the parked sends, which must
  // enter behind them.
  for (int i = 0; i < 4; ++i) got.push_back(*rt.block_on(rx.recv()));
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_TRUE(third.blocking_join()->has_value());
  EXPECT_TRUE(fourth.blocking_join()->has_value());
}

TEST(BoundedChannel, ReceiverSeesTheEndOnlyWhenTheLastSenderIsGone) {
  Runtime rt;
  auto [tx, rx] = bounded_channel<int>(4);
  {
    Sender<int> copy = tx;
    ASSERT_TRUE(copy.try_send(1));
    // The end expected below arrives only if the moved-from tx, still in scope, no longer counts
    // as a sender.
    Sender<int> moved = std::move(tx);
    EXPECT_EQ(rx.try_recv().value(), 1);
    EXPECT_EQ(rx.try_recv().error(), RecvError::Empty) << "two senders still alive";
    ASSERT_TRUE(moved.try_send(2));
  }
  EXPECT_EQ(rt.block_on(rx.recv()), 2) << "what was sent before the end is still delivered";
  EXPECT_EQ(rt.block_on(rx.recv()), std::nullopt);
  EXPECT_EQ(rx.try_recv().error(), RecvError::Closed);
}

TEST(BoundedChannel, AWaitingReceiverWakesWhenTheLastSenderDrops) {
  Runtime rt(RuntimeOptions{.worker_threads = 1});
  auto [tx, rx] = bounded_channel<int>(1);
  auto recv = rt.spawn([](Receiver<int>& r) -> Task<std::optional<int>> { co_return co_await r.recv(); }(rx));
  settle(rt);
  // After settle() the task has started, so being unfinished means that it waits.
  EXPECT_FALSE(recv.is_finished());
  { auto gone = std::move(tx); }
  auto r = recv.blocking_join();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::nullopt);
}

TEST(BoundedChannel, SendsFailAndHandBackTheValueOnceTheReceiverIsGone) {
  Runtime rt(RuntimeOptions{.worker_threads = 1});
  auto [tx, rx] = bounded_channel<std::string>(1);
  // Fills the only slot, so that the next send has to park.
  ASSERT_TRUE(tx.try_send("buffered"));
  auto parked = rt.spawn([](Sender<std::string> s) -> Task<Result<void, std::string>> {
    co_return co_await s.send(std::string("parked"));
  }(tx));
  settle(rt);
  { auto gone = std::move(rx); }

  auto r = parked.blocking_join();
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error(), "parked");
  EXPECT_TRUE(tx.is_closed());
  // The async and blocking sends must fail at once instead of waiting for room that no receiver
  // will make.
  EXPECT_EQ(rt.block_on(tx.send("late")).error(), "late");
  EXPECT_EQ(tx.blocking_send("late").error(), "late");
  EXPECT_EQ(tx.try_send("late").error(), "late");
}

TEST(BoundedChannel, CloseRefusesNewSendsButDeliversWhatIsBuffered) {
  auto [tx, rx] = bounded_channel<int>(2);
  ASSERT_TRUE(tx.try_send(1));
  rx.close();
  EXPECT_FALSE(tx.try_send(2));
  EXPECT_EQ(rx.try_recv().value(), 1);
  EXPECT_EQ(rx.try_recv().error(), RecvError::Closed);
}

TEST(BoundedChannel, AnAbortedParkedSendIsWithdrawnAndOthersStillArrive) {
  Runtime rt(RuntimeOptions{.worker_threads = 1});
  auto [tx, rx] = bounded_channel<int>(1);
  ASSERT_TRUE(tx.try_send(1));
  auto withdrawn = park_send(rt, tx, 2);
  auto kept = park_send(rt, tx, 3);
  settle(rt);
  withdrawn.abort();
  // Joining first makes sure the withdrawal is complete before a receive frees the slot, which
  // must then go to 3 and not to the aborted send.
  EXPECT_TRUE(withdrawn.blocking_join().error().is_cancelled());
  EXPECT_EQ(rx.try_recv().value(), 1);
  EXPECT_EQ(*rt.block_on(rx.recv()), 3);
  EXPECT_TRUE(kept.blocking_join()->has_value());
}

// Producers on tasks and on plain threads fill a small channel far faster than it drains: every
// value arrives exactly once, in each producer's own order.
TEST(BoundedChannel, ManyProducersLoseNothing) {
  Runtime rt;
  auto [tx, rx] = bounded_channel<std::pair<int, int>>(3);
  constexpr int kPerProducer = 500;
  constexpr int kTaskProducers = 3, kThreadProducers = 3;
  std::vector<JoinHandle<void>> tasks;
  for (int p = 0; p < kTaskProducers; ++p) {
    tasks.push_back(rt.spawn([](Sender<std::pair<int, int>> s, int id) -> Task<> {
      for (int i = 0; i < kPerProducer; ++i) EXPECT_TRUE(co_await s.send({id, i}));
    }(tx, p)));
  }
  std::vector<std::thread> threads;
  for (int p = kTaskProducers; p < kTaskProducers + kThreadProducers; ++p) {
    threads.emplace_back([s = tx, p]() mutable {
      for (int i = 0; i < kPerProducer; ++i) EXPECT_TRUE(s.blocking_send({p, i}));
    });
  }
  { auto last = std::move(tx); }

  std::vector<int> next(kTaskProducers + kThreadProducers, 0);
  // Draining comes before the joins: with room for three values, the 3000 sends cannot finish
  // unless someone receives.
  int total = rt.block_on([](Receiver<std::pair<int, int>>& r, std::vector<int>& expect) -> Task<int> {
    int n = 0;
    // Ends only when tx and the copies held by the tasks and threads are all gone.
    while (auto v = co_await r.recv()) {
      // expect holds the next number due from each producer, so a lost, repeated or swapped value
      // shows up as a mismatch, while producers may interleave freely.
      EXPECT_EQ(v->second, expect[v->first]++) << "producer " << v->first;
      ++n;
    }
    co_return n;
  }(rx, next));
  for (auto& t : tasks) EXPECT_TRUE(t.blocking_join().has_value());
  for (auto& t : threads) t.join();
  EXPECT_EQ(total, kPerProducer * (kTaskProducers + kThreadProducers));
}

TEST(UnboundedChannel, PlainThreadsSendAndATaskReceives) {
  Runtime rt;
  auto [tx, rx] = unbounded_channel<std::unique_ptr<int>>();
  std::vector<std::thread> threads;
  for (int p = 0; p < 4; ++p) {
    threads.emplace_back([s = tx, p]() mutable {
      for (int i = 0; i < 250; ++i) EXPECT_TRUE(s.send(std::make_unique<int>(p * 1000 + i)));
    });
  }
  { auto last = std::move(tx); }
  long sum = rt.block_on([](UnboundedReceiver<std::unique_ptr<int>>& r) -> Task<long> {
    long s = 0;
    while (auto v = co_await r.recv()) s += **v;
    co_return s;
  }(rx));
  for (auto& t : threads) t.join();
  // The i parts add up to 31125 per thread, 124500 for four; the p * 1000 parts add 1500000, which
  // makes 1624500.
  EXPECT_EQ(sum, 4L * (0 + 249) * 250 / 2 + 1000L * 250 * (0 + 1 + 2 + 3));
}

TEST(UnboundedChannel, BlockingReceiveTimesOutThenSeesTheEnd) {
  auto [tx, rx] = unbounded_channel<int>();
  // tx is still alive here, so the empty channel must report a timeout and not the end.
  EXPECT_EQ(rx.blocking_recv_for(10ms).error(), RecvError::Timeout);
  // The thread takes over the only sender, so once it is joined the channel has none left.
  std::thread late([s = std::move(tx)]() mutable {
    std::this_thread::sleep_for(10ms);
    (void)s.send(7);
  });
  // Ten seconds is only an upper bound; the value should end the wait much sooner.
  EXPECT_EQ(rx.blocking_recv_for(10s).value(), 7);
  late.join();
  EXPECT_EQ(rx.blocking_recv_for(10s).error(), RecvError::Closed);
  EXPECT_EQ(rx.blocking_recv(), std::nullopt);
}

TEST(UnboundedChannel, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = unbounded_channel<std::string>();
  EXPECT_TRUE(tx.send("a"));
  { auto gone = std::move(rx); }
  // The accepted "a" is never received: a successful send does not promise delivery.
  EXPECT_TRUE(tx.is_closed());
  auto r = tx.send("b");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "b");
}

}  // namespace
}  // namespace orvane::runtime
