/*
 * Builds the depth payload for one redraw from the session's values. The book is first cut to the
 * session's depth, the running statistics are then updated from that cut, and both are joined with
 * the session's volume and vwap. The session is changed on the way, so the caller must hold its
 * lock, and a call made only to look would still feed the statistics.
 */
#include "app/market_depth/depth_redraw.hpp"

#include <utility>

#include "app/state/market_depth_session.hpp"

namespace orvane::app {

Ladder take_ladder(const depthscope::OrderBook& book, std::size_t depth) {
  Ladder ladder;
  ladder.bids = depthscope::OrderBook::aggregated_side(book.bids, depth, true);
  ladder.best_bid = book.best_bid();
  // 0.0 stands for no best bid: a book without bids removes no ask level.
  ladder.asks = book.asks_above(ladder.best_bid.value_or(0.0), depth);
  ladder.best_ask = book.best_ask();
  ladder.update_count = book.update_count;
  return ladder;
}

core::DepthUpdatePayload depth_update_payload(Ladder ladder, const depthscope::BookMetrics& metrics,
                                              double total_volume, double vwap) {
  core::DepthUpdatePayload payload;
  // Needs both sides: a best bid of 10.00 and a best ask of 10.02 give about 0.02, while a
  // one-sided book leaves the field as constructed.
  if (ladder.best_bid && ladder.best_ask) payload.spread = *ladder.best_ask - *ladder.best_bid;
  payload.bids = std::move(ladder.bids);
  payload.asks = std::move(ladder.asks);
  payload.best_bid = ladder.best_bid;
  payload.best_ask = ladder.best_ask;
  payload.update_count = ladder.update_count;
  payload.pressure = metrics.pressure;
  payload.pressure_z = metrics.pressure_z;
  payload.cum100 = metrics.cum100;
  payload.cum20 = metrics.cum20;
  payload.cum5 = metrics.cum5;
  payload.upticks = metrics.upticks;
  payload.downticks = metrics.downticks;
  payload.total_volume = total_volume;
  payload.vwap = vwap;
  return payload;
}

core::DepthUpdatePayload redraw_depth(MarketDepthValues& session) {
  Ladder ladder = take_ladder(session.order_book, static_cast<std::size_t>(session.l2_depth));
  // Must come before the ladder is moved into the payload, which takes its levels away.
  const auto metrics = session.book_stats.update(ladder.bids, ladder.asks, ladder.best_bid);
  return depth_update_payload(std::move(ladder), metrics, session.l2_total_volume, session.l2_vwap);
}

}  // namespace orvane::app
