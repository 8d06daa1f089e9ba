#pragma once
// A market-data source fed by hand: the channels a client would hand over, the session's stop signal, the
// shared state and a recording sink, with the runtime the forwarders run on. A test puts records on the
// client's ends, starts a forwarder (or a spawner) on the application's ends and reads the events.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/state/broker_link.hpp"
#include "app/state/shared_app_state.hpp"
#include "core/config/orvane2_config.hpp"
#include "depthscope/clients/market_data_handle.hpp"
#include "depthscope/records.hpp"
#include "runtime/runtime.hpp"
#include "runtime/watch.hpp"
#include "testkit/eventually.hpp"
#include "testkit/recording_sink.hpp"

namespace orvane::app::testing {

inline depthscope::DepthUpdate bid(std::int32_t position, double price, std::int64_t size,
                                   std::string exchange = "NSDQ") {
  return {position, depthscope::BookSide::Bid, depthscope::DepthOperation::Insert, price, size, std::move(exchange)};
}
inline depthscope::DepthUpdate ask(std::int32_t position, double price, std::int64_t size,
                                   std::string exchange = "ARCA") {
  return {position, depthscope::BookSide::Ask, depthscope::DepthOperation::Insert, price, size, std::move(exchange)};
}

class ForwarderTest : public ::testing::Test {
 protected:
  ForwarderTest() {
    auto [tx, rx] = runtime::watch_channel(false);
    stop_tx.emplace(std::move(tx));
    stop_rx.emplace(std::move(rx));
  }

  // A record waiting for the forwarder; the channels hold more than any test puts in before it reads.
  template <class T>
  static void put(depthscope::Sender<T>& tx, T record) {
    ASSERT_TRUE(tx.try_send(std::move(record)));
  }

  // The source's end: every sending end dropped, as when a client task ends.
  void end_source() { client = {}; }

  static bool ended(const TaskHandle& task) {
    return testkit::eventually([&] { return task.is_finished(); });
  }

  std::vector<nlohmann::json> payloads(std::string_view event) const {
    std::vector<nlohmann::json> out;
    for (const auto& e : sink->events_named(event)) out.push_back(nlohmann::json::parse(e.payload));
    return out;
  }
  // The events in the order they were emitted: "name payload".
  std::vector<std::string> event_lines() const {
    std::vector<std::string> out;
    for (const auto& e : sink->events()) out.push_back(e.name + " " + e.payload);
    return out;
  }

  std::shared_ptr<testkit::RecordingSink> sink = std::make_shared<testkit::RecordingSink>();
  std::shared_ptr<SharedAppState> state = std::make_shared<SharedAppState>(core::Orvane2Config{});
  MarketDepthSession& session = state->market_depth;
  depthscope::MarketDataHandle handle;
  depthscope::ClientChannels client;
  std::optional<StopSender> stop_tx;
  std::optional<runtime::WatchReceiver<bool>> stop_rx;
  // Declared after what its tasks use, so that it ends (and aborts them) first.
  runtime::Runtime rt;

  void SetUp() override { std::tie(handle, client) = depthscope::create_market_data_channels(); }
};

}  // namespace orvane::app::testing
