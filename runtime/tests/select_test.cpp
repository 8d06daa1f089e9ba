/*
 * Checks a select over a watch, channels and an interval, whose result is a variant indexed by
 * branch position. The cases cover sources that are ready beforehand, sources that become ready
 * while the select is suspended, sustained load, and an abort in the middle of the wait.
 * Throughout, a branch that does not win must keep its record or tick for a later call.
 */
#include "runtime/select.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <thread>
#include <vector>

#include "runtime/runtime.hpp"

namespace orvane::runtime {
namespace {

using namespace std::chrono_literals;

// A forwarder's shape: stop signal, records, flush timer.
struct Forwarder {
  WatchSender<bool> stop_tx;
  WatchReceiver<bool> stop_rx;
  Sender<int> tx;
  Receiver<int> rx;
  static Forwarder make() {
    auto [stx, srx] = watch_channel(false);
    auto [t, r] = bounded_channel<int>(8);
    return Forwarder{std::move(stx), std::move(srx), std::move(t), std::move(r)};
  }
};

TEST(SelectBiased, ServesReadyBranchesInArgumentOrderAndTakesOnlyTheWinner) {
  Runtime rt;
  auto f = Forwarder::make();
  ASSERT_TRUE(f.tx.try_send(1));
  f.stop_tx.send(true);

  std::vector<std::size_t> order = rt.block_on([](Forwarder& fw) -> Task<std::vector<std::size_t>> {
    Interval timer(co_await boost::asio::this_coro::executor, 1h);  // its first tick is due at once
    std::vector<std::size_t> seen;
    // All three sources are ready before the first round. Round 0 uses up the stop change, round 1
    // takes the record, and only then does the timer win, giving 0, 1, 2.
    for (int i = 0; i < 3; ++i) {
      auto ev = co_await select_biased(changed(fw.stop_rx), recv(fw.rx), tick(timer));
      seen.push_back(ev.index());
      if (ev.index() == 1) {
        EXPECT_EQ(std::get<1>(ev), 1);
      }
    }
    co_return seen;
  }(f));
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2}));
}

TEST(SelectBiased, APendingStopLeavesTheRecordInTheChannel) {
  Runtime rt;
  auto f = Forwarder::make();
  ASSERT_TRUE(f.tx.try_send(7));
  f.stop_tx.send(true);
  auto ev = rt.block_on(select_biased(changed(f.stop_rx), recv(f.rx)));
  EXPECT_EQ(ev.index(), 0u);
  EXPECT_EQ(f.rx.try_recv().value(), 7) << "the record stays for whoever reads next";
}

TEST(SelectBiased, WakesOnWhicheverSourceBecomesReady) {
  Runtime rt;
  struct Case {
    const char* what;
    std::size_t branch;
    bool ended;  // for a channel branch: the end rather than a record
  };
  // Each case makes one source ready after the select has suspended. A dropped stop sender counts
  // as a change on branch 0, while a dropped record sender gives branch 1 with an empty value.
  for (const Case c : {Case{"record", 1, false}, Case{"stop", 0, false}, Case{"stop sender dropped", 0, false},
                       Case{"last sender dropped", 1, true}, Case{"unbounded record", 2, false},
                       Case{"timer", 3, false}}) {
    const std::string what = c.what;
    auto f = Forwarder::make();
    auto [utx, urx] = unbounded_channel<int>();
    std::atomic<bool> waiting{false};
    auto selector = rt.spawn([](Forwarder& fw, UnboundedReceiver<int>& u, std::atomic<bool>& w,
                                bool fast_timer) -> Task<std::pair<std::size_t, bool>> {
      // Only the timer case gets a short period; in the others an hour keeps the timer from
      // winning.
      Interval timer(co_await boost::asio::this_coro::executor, fast_timer ? 200ms : 1h);
      co_await timer.tick();  // use up the immediate first tick
      w = true;
      auto ev = co_await select_biased(changed(fw.stop_rx), recv(fw.rx), recv(u), tick(timer));
      const bool ended = ev.index() == 1 && !std::get<1>(ev).has_value();
      co_return std::pair{ev.index(), ended};
    }(f, urx, waiting, what == "timer"));
    while (!waiting) std::this_thread::yield();
    // The flag is set just before the select, so this pause gives the task time to suspend;
    // otherwise the event could be found ready at entry.
    std::this_thread::sleep_for(5ms);
    // The timer case is left out because its 200 ms may already have passed on a slow machine.
    if (what != "timer") {
      EXPECT_FALSE(selector.is_finished()) << what;
    }

    if (what == "record") {
      ASSERT_TRUE(f.tx.try_send(1));
    }
    if (what == "stop") f.stop_tx.send(true);
    if (what == "stop sender dropped") {
      // Moving the sender into a local destroys it at the end of this block, which is how the drop
      // is produced.
      auto gone = std::move(f.stop_tx);
    }
    if (what == "last sender dropped") {
      auto gone = std::move(f.tx);
    }
    if (what == "unbounded record") {
      ASSERT_TRUE(utx.send(2));
    }
    auto r = selector.blocking_join();
    ASSERT_TRUE(r) << what;
    EXPECT_EQ(r->first, c.branch) << what;
    EXPECT_EQ(r->second, c.ended) << what;
  }
}

// A producer floods the channel while the consumer's select also sees a fast timer and watch
// changes: every record arrives exactly once and in order.
TEST(SelectBiased, NeverLosesARecordUnderLoad) {
  Runtime rt;
  // The channel holds 8 records, so a producer of 3000 has to wait for the consumer again and
  // again.
  auto f = Forwarder::make();
  constexpr int kRecords = 3000;
  // The record sender is moved in, so the channel ends when the producer does. The watch sender
  // stays a reference, so that its end is not taken for a change.
  auto producer = rt.spawn([](Sender<int> s, WatchSender<bool>& noise) -> Task<> {
    for (int i = 0; i < kRecords; ++i) {
      EXPECT_TRUE(co_await s.send(i));
      if (i % 100 == 0) noise.send(false);  // a change that is not a stop
    }
  }(std::move(f.tx), f.stop_tx));

  auto received = rt.block_on([](Forwarder& fw) -> Task<int> {
    Interval timer(co_await boost::asio::this_coro::executor, 1ms);
    int next = 0;
    for (;;) {
      auto ev = co_await select_biased(changed(fw.stop_rx), recv(fw.rx), tick(timer));
      // A win of branch 0 means only that something changed. The producer's 30 sends of false wake
      // the select, and the value decides whether to stop.
      if (ev.index() == 0 && stop_raised(fw.stop_rx)) break;
      if (ev.index() == 1) {
        auto& v = std::get<1>(ev);
        // An empty value means the channel has ended, which is the normal way out of this loop.
        if (!v) break;
        // The expected number rises by one per record, so a lost, repeated or reordered record
        // shows up here.
        EXPECT_EQ(*v, next);
        ++next;
      }
    }
    co_return next;
  }(f));
  EXPECT_TRUE(producer.blocking_join().has_value());
  EXPECT_EQ(received, kRecords);
}

TEST(SelectBiased, AnAbortedSelectLeavesItsSourcesUsable) {
  Runtime rt;
  auto f = Forwarder::make();
  auto selector = rt.spawn([](Forwarder& fw) -> Task<> {
    Interval timer(co_await boost::asio::this_coro::executor, 1h);
    // Without the immediate first tick out of the way, the select would return before the abort.
    co_await timer.tick();
    (void)co_await select_biased(changed(fw.stop_rx), recv(fw.rx), tick(timer));
    ADD_FAILURE() << "an aborted select must not return";
  }(f));
  std::this_thread::sleep_for(10ms);
  selector.abort();
  EXPECT_TRUE(selector.blocking_join().error().is_cancelled());
  // A record sent after the abort must reach the next reader, not the cancelled select.
  ASSERT_TRUE(f.tx.try_send(3));
  EXPECT_EQ(rt.block_on(f.rx.recv()), 3);
}

}  // namespace
}  // namespace orvane::runtime
