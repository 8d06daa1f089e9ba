// The trades forwarder's batches: full ones at once, the rest on the next tick, nothing left over at the end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/market_depth/forwarders.hpp"
#include "market_depth/forwarder_fixture.hpp"
#include "runtime/channel.hpp"

namespace orvane::app {
namespace {

class TradesForwarderTest : public testing::ForwarderTest {
 protected:
  TaskHandle start(runtime::Receiver<depthscope::TradeTick> rx) {
    return rt.spawn(forward_trades(sink, state, std::move(rx), *stop_rx));
  }
  std::vector<std::size_t> batch_sizes() const {
    std::vector<std::size_t> out;
    for (const auto& batch : payloads("trades-batch")) out.push_back(batch.size());
    return out;
  }
};

TEST_F(TradesForwarderTest, PrintsWaitingTogetherGoOutAsOneBatchAsReceived) {
  put(client.trade_tx, depthscope::TradeTick{"09:30:00.125", 10.5, 100, "NSDQ"});
  put(client.trade_tx, depthscope::TradeTick{"09:30:00.126", 0.0, 0, ""});
  put(client.trade_tx, depthscope::TradeTick{"9:30", 10.49, 25, "ARCA"});
  auto task = start(std::move(handle.trade_rx));

  ASSERT_TRUE(testkit::eventually([&] { return sink->count("trades-batch") == 1; }));
  const auto batch = sink->last("trades-batch");
  EXPECT_EQ(batch->payload, R"([{"time":"09:30:00.125","price":10.5,"size":100.0,"exchange":"NSDQ"},)"
                            R"({"time":"09:30:00.126","price":0.0,"size":0.0,"exchange":""},)"
                            R"({"time":"9:30","price":10.49,"size":25.0,"exchange":"ARCA"}])");
  EXPECT_EQ(batch->target, core::EventTarget::main_window());
}

// More prints than one channel of the source holds, all waiting when the forwarder starts.
TEST_F(TradesForwarderTest, ABurstGoesOutInFullBatchesAndTheRestOnTheNextTick) {
  auto [tx, rx] = runtime::bounded_channel<depthscope::TradeTick>(1200);
  for (int i = 0; i < 1200; ++i) put(tx, depthscope::TradeTick{std::to_string(i), 10.0, i, "IEX"});
  auto task = start(std::move(rx));

  ASSERT_TRUE(testkit::eventually([&] { return sink->count("trades-batch") == 3; }));
  EXPECT_EQ(batch_sizes(), (std::vector<std::size_t>{512, 512, 176}));
  // Oldest first, none lost or repeated.
  int expected = 0;
  for (const auto& batch : payloads("trades-batch")) {
    for (const auto& print : batch) EXPECT_EQ(print["time"], std::to_string(expected++));
  }
  EXPECT_EQ(expected, 1200);
}

// The stream's end is served before the tick that would have sent them.
TEST_F(TradesForwarderTest, PrintsCollectedWhenTheStreamEndsAreDropped) {
  for (int i = 0; i < 5; ++i) put(client.trade_tx, depthscope::TradeTick{"t", 10.0, 1, "IEX"});
  end_source();
  auto task = start(std::move(handle.trade_rx));
  ASSERT_TRUE(ended(task));
  EXPECT_EQ(sink->events().size(), 0u);
}

}  // namespace
}  // namespace orvane::app
