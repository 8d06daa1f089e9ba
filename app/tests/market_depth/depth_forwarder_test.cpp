// The depth forwarder on hand-fed depth records: every record applied, one redraw per tick at most, the
// ladder as it is cut and trimmed, a new feed connection's empty book, and its two ways out.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/market_depth/depth_redraw.hpp"
#include "app/market_depth/forwarders.hpp"
#include "depthscope/book_reset.hpp"
#include "market_depth/forwarder_fixture.hpp"
#include "testkit/captured_log.hpp"

namespace orvane::app {
namespace {

using testing::ask;
using testing::bid;

class DepthForwarderTest : public testing::ForwarderTest {
 protected:
  TaskHandle start() { return rt.spawn(forward_depth_updates(sink, state, std::move(handle.depth_rx), *stop_rx)); }

  // The n-th "depth-update", waited for.
  nlohmann::json redraw(std::size_t n) {
    EXPECT_TRUE(testkit::eventually([&] { return sink->count("depth-update") >= n; })) << "no depth-update " << n;
    auto all = payloads("depth-update");
    return all.size() >= n ? all[n - 1] : nlohmann::json();
  }

  static std::vector<double> prices(const nlohmann::json& levels) {
    std::vector<double> out;
    for (const auto& level : levels) out.push_back(level["price"].get<double>());
    return out;
  }
};

TEST_F(DepthForwarderTest, AHundredUpdatesWithinATickAreOneRedraw) {
  for (int i = 0; i < 100; ++i) put(client.depth_tx, bid(i % 10, 10.0 - 0.01 * (i % 10), 100 + i));
  session.blocking_lock()->l2_depth = 10;
  auto task = start();

  const auto first = redraw(1);
  EXPECT_EQ(first["update_count"], 100);
  EXPECT_EQ(first["bids"].size(), 10u);
  // Nothing changed since: the next redraw is the one the next update causes.
  put(client.depth_tx, ask(0, 10.5, 300));
  const auto second = redraw(2);
  EXPECT_EQ(second["update_count"], 101);
  EXPECT_EQ(sink->count("depth-update"), 2u);
  EXPECT_EQ(session.blocking_lock()->order_book.update_count, 101u);
}

TEST_F(DepthForwarderTest, ADepthChangeAloneRedrawsTheSameBookAtTheNewDepth) {
  {
    auto values = session.blocking_lock();
    for (int i = 0; i < 5; ++i) values->order_book.apply_update(bid(i, 20.0 - i, 100));
    values->l2_depth = 3;
  }
  session.depth_changed = true;
  auto task = start();

  const auto drawn = redraw(1);
  EXPECT_EQ(prices(drawn["bids"]), (std::vector<double>{20.0, 19.0, 18.0}));
  EXPECT_EQ(drawn["update_count"], 5);
  EXPECT_FALSE(session.depth_changed.load());
  // The change was drawn once: the next redraw is the next one asked for.
  session.blocking_lock()->l2_depth = 2;
  session.depth_changed = true;
  EXPECT_EQ(prices(redraw(2)["bids"]), (std::vector<double>{20.0, 19.0}));
  EXPECT_EQ(sink->count("depth-update"), 2u);
}

// The payload of one redraw, built from a small book; the spread comes from the raw best prices.
TEST(DepthRedraw, AsksAtOrBelowAPositiveBestBidAreLeftOut) {
  constexpr double kNone = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<double> bids;
    std::vector<double> asks;
    std::size_t depth;
    std::vector<double> shown_asks;
    double best_bid;  // NaN: null
    double spread;    // NaN: null
  };
  for (const auto& c : {
           Case{"ask at the best bid", {10.00}, {10.00, 10.01}, 10, {10.01}, 10.00, 0.0},
           Case{"no bids: nothing trimmed", {}, {9.00, 9.50}, 10, {9.00, 9.50}, kNone, kNone},
           Case{"a best bid of 0.0 trims nothing", {0.0}, {0.0, 0.5}, 10, {0.0, 0.5}, 0.0, 0.0},
           Case{"a negative best bid trims nothing", {-1.0}, {-2.0, 0.5}, 10, {-2.0, 0.5}, -1.0, -1.0},
           Case{"crossed levels take no places",
                {10.00},
                {9.98, 9.99, 10.00, 10.01, 10.02, 10.03},
                2,
                {10.01, 10.02},
                10.00,
                9.98 - 10.00},
       }) {
    SCOPED_TRACE(c.name);
    depthscope::OrderBook book("AAPL");
    for (std::size_t i = 0; i < c.bids.size(); ++i) book.apply_update(bid(static_cast<int>(i), c.bids[i], 100));
    for (std::size_t i = 0; i < c.asks.size(); ++i) book.apply_update(ask(static_cast<int>(i), c.asks[i], 100));
    const auto payload = depth_update_payload(take_ladder(book, c.depth), {}, 0.0, 0.0);

    std::vector<double> shown;
    for (const auto& level : payload.asks) shown.push_back(level.price);
    EXPECT_EQ(shown, c.shown_asks);
    EXPECT_EQ(payload.best_bid.has_value(), !std::isnan(c.best_bid));
    if (payload.best_bid) EXPECT_DOUBLE_EQ(*payload.best_bid, c.best_bid);
    EXPECT_EQ(payload.spread.has_value(), !std::isnan(c.spread));
    if (payload.spread) EXPECT_DOUBLE_EQ(*payload.spread, c.spread);
    EXPECT_EQ(payload.best_ask, c.asks.empty() ? std::nullopt : std::optional<double>(c.asks.front()));
  }
}

TEST_F(DepthForwarderTest, ARedrawCarriesTheStatisticsAndTheVolumeFigures) {
  {
    auto values = session.blocking_lock();
    values->l2_total_volume = 125000.0;
    values->l2_vwap = 10.25;
  }
  put(client.depth_tx, bid(0, 10.0, 300));
  put(client.depth_tx, ask(0, 10.1, 100));
  auto task = start();

  const auto drawn = redraw(1);
  EXPECT_EQ(drawn["pressure"], 3.0);
  EXPECT_EQ(drawn["cum5"], 0.5);
  EXPECT_TRUE(drawn["pressure_z"].is_null());
  EXPECT_EQ(drawn["total_volume"], 125000.0);
  EXPECT_EQ(drawn["vwap"], 10.25);
  EXPECT_EQ(sink->events_named("depth-update").front().target, core::EventTarget::main_window());
}

// A reconnect's snapshot lists fewer rows than the old connection held: the rows it leaves out go.
TEST_F(DepthForwarderTest, ANewFeedConnectionStartsFromAnEmptyBook) {
  session.blocking_lock()->order_book = depthscope::OrderBook("AAPL");
  // The first connection's marker finds the book new: it neither counts nor draws.
  put(client.depth_tx, depthscope::book_reset());
  for (int i = 0; i < 5; ++i) put(client.depth_tx, bid(i, 10.0 - 0.01 * i, 100));
  auto task = start();
  const auto first = redraw(1);
  EXPECT_EQ(first["bids"].size(), 5u);
  EXPECT_EQ(first["update_count"], 5);

  put(client.depth_tx, depthscope::book_reset());
  put(client.depth_tx, bid(0, 9.50, 200));
  put(client.depth_tx, bid(1, 9.49, 200));
  ASSERT_TRUE(testkit::eventually([&] { return payloads("depth-update").back()["update_count"] == 2; }));
  EXPECT_EQ(prices(payloads("depth-update").back()["bids"]), (std::vector<double>{9.50, 9.49}));
  EXPECT_EQ(session.blocking_lock()->order_book.symbol, "AAPL");
}

TEST(BookReset, IsADeleteOfARowNoSourceHolds) {
  depthscope::OrderBook book("AAPL");
  book.apply_update(bid(0, 10.0, 100));
  book.apply_update(depthscope::book_reset());
  EXPECT_EQ(book.bids.size(), 1u);
  EXPECT_TRUE(depthscope::is_book_reset(depthscope::book_reset()));
  auto near_miss = depthscope::book_reset();
  near_miss.price = 0.0;
  EXPECT_FALSE(depthscope::is_book_reset(near_miss));
  EXPECT_FALSE(depthscope::is_book_reset(bid(std::numeric_limits<std::int32_t>::min(), 1.0, 0)));
}

TEST_F(DepthForwarderTest, TheStreamsEndMarksTheSessionDisconnected) {
  testkit::CapturedLog log("orvane2::l2_tasks", 256);
  {
    auto values = session.blocking_lock();
    values->l2_symbol = "AAPL";
    values->l2_connected = true;
  }
  put(client.depth_tx, bid(0, 10.0, 100));
  end_source();
  auto task = start();
  ASSERT_TRUE(ended(task));

  // The update waiting before the end was applied; the end came before any tick could draw it.
  EXPECT_EQ(session.blocking_lock()->order_book.update_count, 1u);
  EXPECT_FALSE(session.blocking_lock()->l2_connected);
  EXPECT_EQ(event_lines(),
            (std::vector<std::string>{R"(l2-connection-status {"connected":false,"symbol":"AAPL","protocol":null})"}));
  EXPECT_EQ(log.text(), "info L2 depth stream ended\n");
}

}  // namespace
}  // namespace orvane::app
