#include "app/market_depth/connection_report.hpp"

#include <boost/asio/this_coro.hpp>
#include <utility>

#include "app/state/shared_app_state.hpp"
#include "core/json/text_writer.hpp"
#include "core/state/front_end_events.hpp"
#include "runtime/interval.hpp"
#include "runtime/select.hpp"

namespace orvane::app {

SourceConnection SourceConnection::watched(runtime::WatchReceiver<bool> changes) {
  SourceConnection source;
  source.connected = [changes] { return changes.borrow(); };
  source.changes = std::move(changes);
  return source;
}

SourceConnection SourceConnection::polled(std::function<bool()> connected) {
  SourceConnection source;
  source.connected = connected ? std::move(connected) : std::function<bool()>([] { return true; });
  return source;
}

namespace {

enum class Woken { stop, change, gone, tick };

// The next thing worth a look: the stop, a change of the source (or its end), or a tick, which only a polled
// source and a grace still running need.
runtime::Task<Woken> next_wake(StopReceiver& stop, SourceConnection& source, runtime::Interval& timer,
                               bool grace_running) {
  if (!source.changes) {
    auto ev = co_await runtime::select_biased(runtime::changed(stop), runtime::tick(timer));
    co_return ev.index() == 0 ? Woken::stop : Woken::tick;
  }
  if (grace_running) {
    auto ev = co_await runtime::select_biased(runtime::changed(stop), runtime::changed(*source.changes),
                                              runtime::tick(timer));
    if (ev.index() == 0) co_return Woken::stop;
    if (ev.index() == 2) co_return Woken::tick;
    co_return std::get<1>(ev) ? Woken::change : Woken::gone;
  }
  auto ev = co_await runtime::select_biased(runtime::changed(stop), runtime::changed(*source.changes));
  if (ev.index() == 0) co_return Woken::stop;
  co_return std::get<1>(ev) ? Woken::change : Woken::gone;
}

}  // namespace

runtime::Task<void> report_l2_connection(std::shared_ptr<core::EventSink> sink, std::shared_ptr<SharedAppState> state,
                                         core::L2ConnectionStatusPayload status, SourceConnection source,
                                         std::optional<bool> told, StopReceiver stop) {
  const ReportTimings timings = source.timings;
  const auto grace_ends = std::chrono::steady_clock::now() + timings.connect_grace;
  // A watched source needs the timer only for the grace; a polled one is asked on every tick.
  runtime::Interval timer(co_await boost::asio::this_coro::executor,
                          source.changes ? timings.connect_grace : timings.poll);
  (void)timer.poll_tick();  // the immediate first tick
  const auto tell = [&](bool connected) {
    status.connected = connected;
    state->market_depth.connection_word.tell(
        status, [&] { (void)core::emit_l2_connection_status(*sink, status); },
        [&](const core::DepthUpdatePayload& book) { (void)core::emit_depth_update(*sink, book); });
    told = connected;
  };

  std::optional<std::uint64_t> renewed = source.renewed;
  const auto current = [&]() -> std::optional<std::uint64_t> {
    return source.connection ? std::optional<std::uint64_t>(source.connection()) : renewed;
  };
  // Whether the last renewal left the source holding: one that failed is not told connected until a new
  // connection of the source is renewed.
  bool holds = true;
  bool source_gone = false;
  for (;;) {
    // A client whose task has ended has no connection, whatever its flag said last.
    const bool connected = !source_gone && source.connected();
    const auto connection = current();
    // Looked at after the flag: a client that let go of its connection because the session stopped was told to
    // stop first, so a teardown's stop is always seen here and the old session's end is never told.
    if (runtime::stop_raised(stop)) co_return;
    if (connected && source.on_regained && connection != renewed) {
      Renewal renewal = co_await source.on_regained(connection.value_or(0));
      if (runtime::stop_raised(stop)) co_return;
      // Only the connection just renewed may be told of; if it went meanwhile, the page hears that it has
      // none, and the next pass sees what took its place.
      if (source_gone || !source.connected() || current() != connection) {
        if (told != false) tell(false);
        continue;
      }
      renewed = connection;
      holds = renewal.holds;
      if (!holds && told != false) tell(false);
      // After the word: a page told "not connected" puts its own notice in the status line first.
      if (renewal.failure) {
        std::string text;
        core::json::append_string(text, *renewal.failure);
        (void)sink->emit("depth-status", std::move(text), core::EventTarget::all_windows());
      }
    }
    if (connected && holds && told != true) {
      tell(true);
      // The page emptied its ladder on hearing of the connection: the book it has goes out again.
      state->market_depth.depth_changed.store(true);
    } else if (!connected && told != false &&
               (told.has_value() || source_gone || std::chrono::steady_clock::now() >= grace_ends)) {
      tell(false);
    }
    if (source_gone) co_return;

    // Whatever woke it, the top of the loop looks at the stop and the flag again.
    const Woken woken = co_await next_wake(stop, source, timer, !told.has_value());
    if (woken == Woken::gone) source_gone = true;
  }
}

}  // namespace orvane::app
