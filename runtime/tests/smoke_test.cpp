/*
 * Uses the mutex, channels, watch, interval, select and both kinds of spawn together in one small
 * program, so that their templates are compiled with and against each other and shown to work on a
 * single runtime.
 */
#include <gtest/gtest.h>

#include "runtime/async_mutex.hpp"
#include "runtime/channel.hpp"
#include "runtime/interval.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/unbounded_channel.hpp"
#include "runtime/watch.hpp"

using namespace orvane::runtime;

TEST(Smoke, EverythingInstantiates) {
  Runtime rt;
  AsyncMutex<int> m(1);
  auto [tx, rx] = bounded_channel<int>(2);
  auto [utx, urx] = unbounded_channel<std::string>();
  auto [wtx, wrx] = watch_channel(false);
  int got = rt.block_on([](AsyncMutex<int>& m, Sender<int> tx, Receiver<int>& rx, UnboundedReceiver<std::string>& urx,
                           WatchReceiver<bool> wrx) -> Task<int> {
    // The guard gives access to the protected value, which goes from 1 to 2.
    auto g = co_await m.lock();
    *g += 1;
    (void)co_await tx.send(5);
    Interval iv(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(10));
    co_await iv.tick();
    // The watch is unchanged, the first tick is used up and the unbounded channel is empty, so the
    // record 5 wins as branch 1, and 5 + 2 gives 7.
    auto ev = co_await select_biased(changed(wrx), recv(rx), recv(urx), tick(iv));
    EXPECT_EQ(ev.index(), 1u);
    co_return *std::get<1>(ev) + *g;
  }(m, tx, rx, urx, wrx));
  EXPECT_EQ(got, 7);
  auto h = rt.spawn_blocking([] { return 3; });
  EXPECT_EQ(*h.blocking_join(), 3);
  auto h2 = rt.spawn([]() -> Task<> { co_return; }());
  EXPECT_TRUE(h2.blocking_join().has_value());
  EXPECT_TRUE(utx.send("x").has_value());
  wtx.send(true);
}
