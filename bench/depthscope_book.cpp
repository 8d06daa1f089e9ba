// The book's hot paths: applying depth updates as they arrive, and one ladder redraw (both sides
// aggregated, crossed asks removed, cut to depth, statistics updated) on a deep book.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "depthscope/depth_stats.hpp"
#include "depthscope/order_book.hpp"

namespace {

using orvane::depthscope::AggregatedLevel;
using orvane::depthscope::BookSide;
using orvane::depthscope::DepthOperation;
using orvane::depthscope::DepthStats;
using orvane::depthscope::DepthUpdate;
using orvane::depthscope::OrderBook;

const char* const kExchanges[] = {"NSDQ", "ARCA", "EDGX", "BATS", "IEX", "MEMX", "NYSE"};

// A live-like stream: mostly size updates, some inserts, a few deletes, over the given rows a side with
// `rows_per_level` rows sharing each price (an update may move its row to a neighbouring level).
std::vector<DepthUpdate> update_stream(int rows, int rows_per_level) {
  std::vector<DepthUpdate> out;
  std::uint32_t x = 12345;
  for (int i = 0; i < 4096; ++i) {
    x = x * 1664525 + 1013904223;
    const int position = static_cast<int>(x >> 8) % rows;
    const bool bid = (x >> 20) & 1;
    const int kind = static_cast<int>(x >> 24) % 10;
    const auto op = kind < 7 ? DepthOperation::Update : kind < 9 ? DepthOperation::Insert : DepthOperation::Delete;
    const double step = 0.01 * ((position + static_cast<int>(x % rows_per_level)) / rows_per_level);
    out.push_back({position, bid ? BookSide::Bid : BookSide::Ask, op, bid ? 187.42 - step : 187.44 + step,
                   100 + static_cast<std::int64_t>(x % 900), kExchanges[x % 7]});
  }
  return out;
}

void run_updates(benchmark::State& state, OrderBook book, const std::vector<DepthUpdate>& updates) {
  std::size_t i = 0;
  for (auto _ : state) {
    book.apply_update(updates[i]);
    i = (i + 1) % updates.size();
  }
  benchmark::DoNotOptimize(book.update_count);
  state.SetItemsProcessed(state.iterations());
}

// 30 rows a side, one price each.
void BM_OrderBookApplyUpdate(benchmark::State& state) {
  run_updates(state, OrderBook("AAPL"), update_stream(30, 1));
}
BENCHMARK(BM_OrderBookApplyUpdate);

// 1,000 rows a side, several rows per price level, as a deep IBKR-style book.
OrderBook deep_book() {
  OrderBook book("AAPL");
  for (int p = 0; p < 1000; ++p) {
    const double step = 0.01 * (p / 3);
    book.apply_update({p, BookSide::Bid, DepthOperation::Insert, 187.42 - step, 100 + p, kExchanges[p % 7]});
    book.apply_update({p, BookSide::Ask, DepthOperation::Insert, 187.44 + step, 100 + p, kExchanges[(p + 3) % 7]});
  }
  return book;
}

// What the depth forwarder does on one redraw at depth 30: both sides aggregated, crossed asks
// removed, cut to depth, statistics updated.
void BM_RedrawDepth30Of1000Rows(benchmark::State& state) {
  const OrderBook book = deep_book();
  DepthStats stats;
  constexpr std::size_t kDepth = 30;
  for (auto _ : state) {
    auto bids = OrderBook::aggregated_side(book.bids, kDepth, true);
    const auto best_bid = book.best_bid();
    auto asks = book.asks_above(best_bid.value_or(0.0), kDepth);
    const auto best_ask = book.best_ask();
    auto metrics = stats.update(bids, asks, best_bid);
    benchmark::DoNotOptimize(metrics);
    benchmark::DoNotOptimize(best_ask);
  }
}
BENCHMARK(BM_RedrawDepth30Of1000Rows)->Unit(benchmark::kMicrosecond);

// The same redraw with every ask level aggregated and then trimmed, for comparison: what asks_above
// saves by building only the levels it returns.
void BM_RedrawDepth30Of1000RowsAllAsksTrimmed(benchmark::State& state) {
  const OrderBook book = deep_book();
  DepthStats stats;
  constexpr std::size_t kDepth = 30;
  for (auto _ : state) {
    auto bids = OrderBook::aggregated_side(book.bids, kDepth, true);
    const auto best_bid = book.best_bid();
    const double b = best_bid.value_or(0.0);
    auto asks = OrderBook::aggregated_side(book.asks, OrderBook::kAllLevels, false);
    if (b > 0.0) std::erase_if(asks, [&](const AggregatedLevel& l) { return !(l.price > b); });
    if (asks.size() > kDepth) asks.resize(kDepth);
    const auto best_ask = book.best_ask();
    auto metrics = stats.update(bids, asks, best_bid);
    benchmark::DoNotOptimize(metrics);
    benchmark::DoNotOptimize(best_ask);
  }
}
BENCHMARK(BM_RedrawDepth30Of1000RowsAllAsksTrimmed)->Unit(benchmark::kMicrosecond);

// Updates on the deep book that move rows between price levels, create levels and empty them: the
// upkeep of the levels that a redraw no longer rebuilds.
void BM_OrderBookApplyUpdateDeep(benchmark::State& state) {
  run_updates(state, deep_book(), update_stream(1000, 3));
}
BENCHMARK(BM_OrderBookApplyUpdateDeep);

void BM_DepthStatsUpdate(benchmark::State& state) {
  const OrderBook book = deep_book();
  const auto bids = OrderBook::aggregated_side(book.bids, 30, true);
  const auto asks = OrderBook::aggregated_side(book.asks, 30, false);
  DepthStats stats;
  double best = 187.42;
  for (auto _ : state) {
    best += 0.01;
    auto metrics = stats.update(bids, asks, best);
    benchmark::DoNotOptimize(metrics);
  }
}
BENCHMARK(BM_DepthStatsUpdate);

}  // namespace
