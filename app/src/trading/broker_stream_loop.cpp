#include "app/trading/broker_stream_loop.hpp"

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include <cstddef>
#include <exception>
#include <optional>
#include <utility>
#include <variant>

#include "app/market_depth/depth_redraw.hpp"
#include "app/state/shared_app_state.hpp"
#include "app/trading/order_logger.hpp"
#include "core/state/debug_log.hpp"
#include "core/state/debug_text.hpp"
#include "core/state/front_end_events.hpp"
#include "core/state/payloads.hpp"
#include "new_york_zone.hpp"
#include "startup/logger.hpp"

namespace orvane::app {

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// A broker's levels as the ladder shows them: each level's size as its total, its exchanges in the broker's order.
std::vector<core::AggregatedLevel> aggregated_levels(std::vector<core::DepthLevel> levels) {
  std::vector<core::AggregatedLevel> out;
  out.reserve(levels.size());
  for (auto& level : levels) {
    auto& aggregated = out.emplace_back(core::AggregatedLevel{level.price, level.size, {}});
    aggregated.exchanges.reserve(level.exchanges.size());
    for (auto& ex : level.exchanges) aggregated.exchanges.emplace_back(std::move(ex.exchange), ex.size);
  }
  return out;
}

class StreamLoop {
 public:
  StreamLoop(core::EventSink& sink, SharedAppState& state, const StreamLoopStop& stop)
      : sink_(sink), state_(state), stop_(stop) {}

  bool stop_seen() const { return state_.broker.stop_seen(stop_); }

  // The event's own step, then the apply; the "state-update" for it waits for emit_changes().
  void handle(core::BrokerEvent event) {
    std::visit(Overloaded{
                   [&](const core::BrokerEvent::Orders& e) { log_order_batch(e); },
                   [&](const core::BrokerEvent::ShortLocateUpdate& e) { short_locate_update(e); },
                   [&](const core::BrokerEvent::ShortLocateDestinations& e) { short_locate_destinations(e); },
                   [&](const core::BrokerEvent::PriceUpdate& e) { price_update(e); },
                   [&](core::BrokerEvent::MarketDepth& e) { market_depth(e); },
                   [&](const core::BrokerEvent::Trade& e) { trade(e); },
                   [](const auto&) {},
               },
               event.kind);
    apply(std::move(event));
  }

  // One "state-update" for every change applied since the last one: the snapshot as it is now, so the page
  // never sees a state older than the last event applied.
  void emit_changes() {
    if (!changed_) return;
    changed_ = false;
    std::optional<core::AppState> copy;
    {
      auto snapshot = state_.trading_state.blocking_lock();
      if (!*snapshot) return;
      copy = (*snapshot)->clone();
    }
    (void)core::emit_state_update(sink_, *copy);
  }

  // The end nobody asked for tells the front end; a requested one ends silently.
  void end() {
    // A later connect raises this loop's stop before it stores its own flags: the flag is then not ours.
    if (!state_.broker.lose_connection(stop_)) return;
    core::write_stderr_line("[stream] Unexpected broker disconnect — notifying frontend");
    core::BrokerConnectionPayload status{false, std::nullopt, fmt::format("Disconnected ({})", end_reason_)};
    (void)core::emit_broker_connection(sink_, status);
  }

  // The broker's own word for why its stream ended, when it gave one.
  void ended_because(std::string why) { end_reason_ = std::move(why); }
  const std::string& end_reason() const { return end_reason_; }

 private:
  std::optional<std::string> active_symbol() {
    auto session = state_.market_depth.blocking_lock();
    if (session->torn_down) return std::nullopt;
    return session->l2_symbol;
  }

  void log_order_batch(const core::BrokerEvent::Orders& e) { state_.broker.log_orders(e.account_id, e.orders); }

  void short_locate_update(const core::BrokerEvent::ShortLocateUpdate& e) {
    log_info(fmt::format("[stream] ShortLocateUpdate: id={} symbol={} status={}", e.request.id, e.request.symbol,
                         core::to_log_name(e.request.status)));
    (void)core::emit_short_locate_update(sink_, e.request);
  }

  void short_locate_destinations(const core::BrokerEvent::ShortLocateDestinations& e) {
    log_info("[stream] ShortLocateDestinations: " + quoted_list(e.destinations));
    (void)core::emit_short_locate_destinations(sink_, e.destinations);
  }

  void price_update(const core::BrokerEvent::PriceUpdate& e) {
    if (!e.quote.volume) return;
    auto session = state_.market_depth.blocking_lock();
    if (session->torn_down || !session->l2_symbol || *session->l2_symbol != e.quote.symbol) return;
    session->l2_total_volume = static_cast<double>(*e.quote.volume);
  }

  // The snapshot keeps nothing of a depth event, so its levels move into the payload.
  void market_depth(core::BrokerEvent::MarketDepth& e) {
    const auto symbol = active_symbol();
    if (!symbol || *symbol != e.symbol) return;

    Ladder ladder;
    if (!e.bids.empty()) ladder.best_bid = e.bids.front().price;
    if (!e.asks.empty()) ladder.best_ask = e.asks.front().price;
    // The broker's levels go out as delivered: not merged by price, not sorted, not cut to the depth. There is
    // no book behind them, so no update count either.
    ladder.bids = aggregated_levels(std::move(e.bids));
    ladder.asks = aggregated_levels(std::move(e.asks));

    core::DepthUpdatePayload payload;
    {
      auto session = state_.market_depth.blocking_lock();
      const auto metrics = session->book_stats.update(ladder.bids, ladder.asks, ladder.best_bid);
      payload = depth_update_payload(std::move(ladder), metrics, session->l2_total_volume, session->l2_vwap);
    }
    // Kept by the session's word: the broker may send no other book for a long while, and the page that hears
    // "connected" after this one must still see it.
    (void)state_.market_depth.connection_word.forward_book(
        *symbol, std::move(payload),
        [&](const core::DepthUpdatePayload& book) { (void)core::emit_depth_update(sink_, book); });
  }

  void trade(const core::BrokerEvent::Trade& e) {
    {
      auto session = state_.market_depth.blocking_lock();
      if (session->torn_down || !session->l2_symbol || *session->l2_symbol != e.symbol) return;
      session->vwap_price_volume_sum += e.price * e.size;
      session->vwap_volume_sum += e.size;
      if (session->vwap_volume_sum > 0) session->l2_vwap = session->vwap_price_volume_sum / session->vwap_volume_sum;
    }
    core::TradeUpdatePayload payload{new_york_trade_time(e.time), e.price, e.size, e.exchange};
    (void)core::emit_trade_update(sink_, payload);
  }

  void apply(core::BrokerEvent event) {
    auto snapshot = state_.trading_state.blocking_lock();
    // Checked under the snapshot's lock: a connect that replaces the snapshot raises this loop's stop first.
    if (!*snapshot || stop_.raised()) return;
    const bool lists_positions = event.is<core::BrokerEvent::Positions>();
    const bool moves_closes = lists_positions || event.is<core::BrokerEvent::Orders>() ||
                              event.is<core::BrokerEvent::Accounts>() || event.is<core::BrokerEvent::AccountSwitched>();
    const bool applied = (*snapshot)->apply_event(std::move(event));
    if (applied) changed_ = true;
    if (!moves_closes) return;
    // Positions of another account are not applied, and say nothing of the account shown.
    if (lists_positions && applied) {
      state_.closes_in_flight.positions_listed(**snapshot, state_.broker.generation());
    } else {
      state_.closes_in_flight.follow(**snapshot, state_.broker.generation());
    }
  }

  core::EventSink& sink_;
  SharedAppState& state_;
  const StreamLoopStop& stop_;
  bool changed_ = false;
  std::string end_reason_ = "server closed connection";
};

// A batch ends here even while events keep coming, so that a page under a rate the loop cannot keep up with
// still sees the state move.
constexpr std::size_t kMaxBatch = 256;

// Handles the events already waiting behind the one just handled, up to a batch; false once a stop is seen,
// with the event that found it left unhandled. A close found here is left to the next receive.
bool handle_waiting(StreamLoop& loop, runtime::UnboundedReceiver<core::BrokerEvent>& events) {
  for (std::size_t handled = 1; handled < kMaxBatch; ++handled) {
    auto next = events.try_recv();
    if (!next) return true;
    if (loop.stop_seen()) return false;
    loop.handle(std::move(*next));
  }
  return true;
}

void receive(StreamLoop& loop, core::BrokerStream* stream, const StreamLoopOptions& options) {
  if (stream == nullptr) return;
  // A stream that does not start gives no message of its own: the end path tells the front end.
  auto started = stream->start();
  if (!started) return;
  // Declared before the receiver so that it goes after it: at the end of this scope the receiver is gone first,
  // then the broker's thread is stopped and waited for. The loop's job thus ends with the broker's thread, and
  // nothing of the connection runs on once the stream is over.
  core::StreamThread thread = std::move(started->thread);
  auto events = std::move(started->events);
  const std::shared_ptr<core::StreamEnd> end = std::move(started->end);
  for (;;) {
    auto next = events.blocking_recv_for(options.receive_timeout);
    if (!next) {
      if (next.error() == runtime::RecvError::Closed) {
        if (auto why = end ? end->why() : std::nullopt) loop.ended_because(std::move(*why));
        core::write_stderr_line(fmt::format("[stream] Broker streaming channel disconnected ({})", loop.end_reason()));
        return;
      }
      if (loop.stop_seen()) return;
      continue;
    }
    if (loop.stop_seen()) return;
    loop.handle(std::move(*next));
    // Writing the whole snapshot costs far more than applying an event: what waits is applied first, and one
    // "state-update" carries the state after all of it. Changes applied before a stop still go out, as they
    // would have one by one.
    const bool go_on = handle_waiting(loop, events);
    loop.emit_changes();
    if (!go_on) return;
    if (options.batch_done) options.batch_done();
  }
}

}  // namespace

void broker_stream_loop(std::shared_ptr<core::EventSink> sink, std::shared_ptr<SharedAppState> state,
                        std::unique_ptr<core::BrokerStream> stream, StreamLoopStop stop, StreamLoopOptions options) {
  StreamLoop loop(*sink, *state, stop);
  try {
    receive(loop, stream.get(), options);
  } catch (const std::exception& e) {
    // Only allocation can throw on this path; the front end must still learn that the stream is gone.
    core::write_stderr_line(fmt::format("[stream] stream loop failed: {}", e.what()));
  }
  loop.end();
}

std::string new_york_trade_time(std::int64_t epoch_ms) {
  const std::int64_t seconds = epoch_ms / 1000;
  const std::int64_t millis = epoch_ms % 1000;
  if (millis < 0) return {};
  // The calendar's own limits; beyond them no date, and so no time of day, exists.
  static const auto first = date::sys_seconds(date::sys_days(date::year::min() / date::January / 1));
  static const auto last = date::sys_seconds(date::sys_days(date::year::max() / date::December / 31));
  const auto instant = date::sys_seconds(std::chrono::seconds(seconds));
  if (instant < first || instant > last) return {};
  const auto* zone = detail::new_york_zone();
  if (zone == nullptr) return {};
  try {
    const auto local = zone->to_local(instant + std::chrono::milliseconds(millis));
    return date::format("%H:%M:%S", local);
  } catch (const std::exception&) {
    return {};
  }
}

std::string quoted_list(const std::vector<std::string>& names) {
  return core::debug_text_list(names);
}

}  // namespace orvane::app
