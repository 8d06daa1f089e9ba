#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "app/market_depth/depth_redraw.hpp"
#include "app/market_depth/forwarders.hpp"
#include "app/state/shared_app_state.hpp"
#include "core/state/front_end_events.hpp"
#include "core/state/payloads.hpp"
#include "depthscope/book_reset.hpp"
#include "market_depth/forwarder_wait.hpp"
#include "market_depth/log_target.hpp"
#include "runtime/interval.hpp"
#include "startup/logger.hpp"

namespace orvane::app {

namespace {

constexpr auto kRedrawPeriod = std::chrono::milliseconds(100);

// A new feed connection starts from an empty book: a snapshot inserts only the rows it lists, and rows of the
// old connection at positions it leaves out would never go away. False when the book was already as new, so
// that the marker of a session's first connection draws nothing.
bool reset_book(depthscope::OrderBook& book) {
  if (book.bids.empty() && book.asks.empty() && book.update_count == 0) return false;
  book = depthscope::OrderBook(std::move(book.symbol));
  return true;
}

}  // namespace

runtime::Task<void> forward_depth_updates(std::shared_ptr<core::EventSink> sink, std::shared_ptr<SharedAppState> state,
                                          runtime::Receiver<depthscope::DepthUpdate> depth_rx, StopReceiver stop) {
  using Kind = market_depth::Pass<depthscope::DepthUpdate>::Kind;
  MarketDepthSession& session = state->market_depth;
  runtime::Interval redraw(co_await boost::asio::this_coro::executor, kRedrawPeriod);
  // The first redraw waits for the first update, or for a depth change.
  bool book_changed = false;
  for (;;) {
    auto pass = co_await market_depth::next_pass(stop, depth_rx, &redraw);
    if (pass.kind == Kind::stopped) {
      log_info("L2 depth background task shutting down", market_depth::kTasksLogTarget);
      co_return;
    }
    if (pass.kind == Kind::ended) break;
    if (pass.kind == Kind::record) {
      // Applied one by one as they come, so a burst never holds up the source; only the redraw is paced.
      auto values = co_await session.lock();
      // Read under the lock that depth-off is set under: a record read off the channel just before then would
      // otherwise land in the book after it was emptied.
      if (session.depth_off.load()) continue;
      if (depthscope::is_book_reset(*pass.record)) {
        book_changed = reset_book(values->order_book) || book_changed;
      } else {
        values->order_book.apply_update(*pass.record);
        book_changed = true;
      }
      continue;
    }
    // Swapped on every tick, so a depth change between two ticks is drawn exactly once.
    const bool depth_changed = session.depth_changed.exchange(false);
    if (!depth_changed && !book_changed) continue;
    // Told "not connected", the page shows no book; the word of a connection regained asks for the redraw.
    if (session.connection_word.holds()) continue;
    core::DepthUpdatePayload payload;
    {
      auto values = co_await session.lock();
      payload = redraw_depth(*values);
    }
    if (session.connection_word.forward([&] { (void)core::emit_depth_update(*sink, payload); })) book_changed = false;
  }

  log_info("L2 depth stream ended", market_depth::kTasksLogTarget);
  std::optional<std::string> symbol;
  {
    auto values = co_await session.lock();
    values->l2_connected = false;
    symbol = values->l2_symbol;
  }
  core::L2ConnectionStatusPayload status{false, std::move(symbol), std::nullopt, std::nullopt};
  session.connection_word.tell(status, [&] { (void)core::emit_l2_connection_status(*sink, status); });
}

}  // namespace orvane::app
