/*
 * Exercises a watch channel, where a sender replaces one stored value and each receiver tracks for
 * itself whether it has seen the latest. Receivers are either spawned as waiting tasks or driven
 * directly through block_on. Moving the sender into a short inner scope destroys it there, which
 * closes the channel mid-test.
 */
#include "runtime/watch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <vector>

#include "runtime/runtime.hpp"

namespace orvane::runtime {
namespace {

// Each round reposts once to its executor, giving tasks spawned earlier a turn to reach their
// first wait.
void settle(Runtime& rt) {
  for (int i = 0; i < 3; ++i) {
    rt.block_on([]() -> Task<> {
      co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    }());
  }
}

TEST(Watch, AStopSignalStartsLoweredAndEveryReceiverSeesItRaised) {
  Runtime rt(RuntimeOptions{.worker_threads = 1});
  auto [tx, rx] = watch_channel(false);
  EXPECT_FALSE(rx.borrow());
  EXPECT_FALSE(rx.has_changed());
  EXPECT_FALSE(stop_raised(rx));

  std::vector<JoinHandle<bool>> waiters;
  for (int i = 0; i < 3; ++i) {
    // The receiver is a parameter, not a capture: parameters are copied into the coroutine frame,
    // while captures would die with the temporary lambda.
    waiters.push_back(rt.spawn([](WatchReceiver<bool> r) -> Task<bool> {
      auto ok = co_await r.changed();
      co_return ok && r.borrow();
    }(rx)));
  }
  settle(rt);
  for (auto& w : waiters) EXPECT_FALSE(w.is_finished());
  tx.send(true);
  for (auto& w : waiters) EXPECT_TRUE(w.blocking_join().value());
  EXPECT_TRUE(stop_raised(rx));
}

// The stop idiom: send(true), then drop the sender. A receiver that had not looked yet still sees
// the change first, and only then the closed channel.
TEST(Watch, ADroppedSenderFailsChangedOnceNothingUnseenRemains) {
  Runtime rt;
  auto [tx, rx] = watch_channel(false);
  auto late = rx;
  tx.send(true);
  { auto gone = std::move(tx); }
  EXPECT_TRUE(rt.block_on(late.changed()).has_value());
  EXPECT_TRUE(late.borrow());
  // The first changed() used up the unseen true, so only the closure is left to report.
  EXPECT_FALSE(rt.block_on(late.changed()).has_value());

  auto [tx2, silent] = watch_channel(false);
  { auto gone = std::move(tx2); }
  EXPECT_FALSE(silent.borrow());
  EXPECT_TRUE(stop_raised(silent)) << "a dropped sender counts as raised";
  EXPECT_FALSE(rt.block_on(silent.changed()).has_value());
}

TEST(Watch, AWaitingReceiverWakesWhenTheSenderDrops) {
  Runtime rt(RuntimeOptions{.worker_threads = 1});
  auto [tx, rx] = watch_channel(false);
  auto waiter = rt.spawn([](WatchReceiver<bool> r) -> Task<bool> { co_return (co_await r.changed()).has_value(); }(rx));
  // Lets the waiter suspend first; otherwise changed() could start on an already closed channel.
  settle(rt);
  { auto gone = std::move(tx); }
  EXPECT_FALSE(waiter.blocking_join().value());
}

TEST(Watch, SubscribersAndClonesStartFromWhatTheirSourceHasSeen) {
  Runtime rt;
  auto [tx, rx] = watch_channel(0);
  tx.send(1);  // nobody listens: still stored
  auto fresh = tx.subscribe();
  EXPECT_EQ(fresh.borrow(), 1);
  EXPECT_FALSE(fresh.has_changed()) << "made from the sender: has seen the current value";

  EXPECT_TRUE(rx.has_changed());
  auto clone_before = rx;
  EXPECT_TRUE(clone_before.has_changed());
  // Marks 1 as seen for rx alone, so a copy taken afterwards starts with nothing unseen.
  EXPECT_EQ(rx.borrow_and_update(), 1);
  auto clone_after = rx;
  EXPECT_FALSE(clone_after.has_changed());
  EXPECT_TRUE(clone_before.has_changed()) << "clones track what they have seen on their own";

  tx.send(2);
  tx.send(3);
  // clone_after last saw 1; 3 overwrote 2, so a single changed() catches up.
  EXPECT_TRUE(rt.block_on(clone_after.changed()).has_value()) << "two sends, one change";
  EXPECT_EQ(clone_after.borrow(), 3);
  EXPECT_FALSE(clone_after.has_changed());
}

}  // namespace
}  // namespace orvane::runtime
