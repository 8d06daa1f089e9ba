#pragma once
// One redraw of the depth ladder: the hot path of the depth forwarder, ten times a second per window at up to
// 30 levels of a book of thousands of rows. The levels are aggregated straight from the book's price levels and
// move into the payload, whose text the streaming writer then writes from them; nothing passes through a JSON
// value on the way.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/state/payloads.hpp"
#include "depthscope/depth_stats.hpp"
#include "depthscope/order_book.hpp"

namespace orvane::app {

struct MarketDepthValues;

// What the ladder shows of the book at one depth. The asks leave out every level at or below a positive best
// bid before they are cut, so crossed levels take up no places; the best prices are those of the raw rows.
struct Ladder {
  std::vector<depthscope::AggregatedLevel> bids;  // highest first
  std::vector<depthscope::AggregatedLevel> asks;  // lowest first
  std::optional<double> best_bid;
  std::optional<double> best_ask;
  std::uint64_t update_count = 0;
};

Ladder take_ladder(const depthscope::OrderBook& book, std::size_t depth);

// The ladder and its statistics as a payload. The spread comes from the raw best prices, so it may be zero or
// negative on a crossed book although the crossed asks are not shown.
core::DepthUpdatePayload depth_update_payload(Ladder ladder, const depthscope::BookMetrics& metrics,
                                              double total_volume, double vwap);

// The session's ladder at its depth, one more snapshot into its statistics, and its volume figures. Runs under
// the session's lock; the caller writes and emits the text after letting go of it.
core::DepthUpdatePayload redraw_depth(MarketDepthValues& session);

}  // namespace orvane::app
