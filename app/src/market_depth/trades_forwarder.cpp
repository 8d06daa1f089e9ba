#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstddef>
#include <utility>
#include <vector>

#include "app/market_depth/forwarders.hpp"
#include "app/state/shared_app_state.hpp"
#include "core/state/front_end_events.hpp"
#include "core/state/payloads.hpp"
#include "market_depth/forwarder_wait.hpp"
#include "runtime/interval.hpp"

namespace orvane::app {

namespace {

constexpr auto kFlushPeriod = std::chrono::milliseconds(100);
// A burst goes out as soon as this many prints wait, however far the next tick is.
constexpr std::size_t kFullBatch = 512;
// Prints held while the page has not heard that the session is connected: the newest, as many as a full batch;
// the tape shows fewer than that anyway.
constexpr std::size_t kMostHeld = kFullBatch;

}  // namespace

runtime::Task<void> forward_trades(std::shared_ptr<core::EventSink> sink, std::shared_ptr<SharedAppState> state,
                                   runtime::Receiver<depthscope::TradeTick> trade_rx, StopReceiver stop) {
  using Kind = market_depth::Pass<depthscope::TradeTick>::Kind;
  runtime::Interval flush(co_await boost::asio::this_coro::executor, kFlushPeriod);
  std::vector<core::TradeUpdatePayload> batch;
  batch.reserve(64);
  ConnectionWord& word = state->market_depth.connection_word;
  const auto send = [&] {
    // A page that has not heard of the session, or heard that it has no connection, shows another symbol's
    // tape or none: the prints wait for the word of the connection.
    if (!word.forward([&] { (void)core::emit_trades_batch(*sink, batch); })) {
      if (batch.size() > kMostHeld) batch.erase(batch.begin(), batch.end() - static_cast<std::ptrdiff_t>(kMostHeld));
      return;
    }
    // Emptied whether or not the page got it, keeping the room for the next batch.
    batch.clear();
  };
  for (;;) {
    auto pass = co_await market_depth::next_pass(stop, trade_rx, &flush);
    if (pass.kind == Kind::stopped || pass.kind == Kind::ended) co_return;
    if (pass.kind == Kind::tick) {
      if (!batch.empty()) send();
      continue;
    }
    depthscope::TradeTick& print = *pass.record;
    batch.push_back(core::TradeUpdatePayload{std::move(print.time), print.price, static_cast<double>(print.size),
                                             std::move(print.exchange)});
    if (batch.size() >= kFullBatch) send();
  }
}

}  // namespace orvane::app
