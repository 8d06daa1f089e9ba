#include "app/market_depth/forwarder_tasks.hpp"

#include <optional>
#include <utility>

#include "app/state/shared_app_state.hpp"
#include "core/state/front_end_events.hpp"
#include "core/state/payloads.hpp"
#include "runtime/select.hpp"
#include "runtime/runtime.hpp"
#include "runtime/watch.hpp"

namespace orvane::app {

namespace {

// The page hears of a source that is connected already before any of its data; of one still connecting, from
// the report once it has connected.
runtime::Task<void> report_connection(runtime::Runtime& rt, std::string symbol, std::string protocol, std::string level,
                                      const std::shared_ptr<core::EventSink>& sink,
                                      const std::shared_ptr<SharedAppState>& state, const StopReceiver& stop,
                                      SourceConnection source) {
  MarketDepthSession& session = state->market_depth;
  {
    auto values = co_await session.lock();
    values->l2_connected = true;
  }
  core::L2ConnectionStatusPayload status{true, std::move(symbol), std::move(protocol), std::move(level)};
  std::optional<bool> told;
  if (source.connected()) {
    session.connection_word.tell(status, [&] { (void)core::emit_l2_connection_status(*sink, status); });
    told = true;
  }
  auto report = rt.spawn(report_l2_connection(sink, state, std::move(status), std::move(source), told, stop));
  auto values = co_await session.lock();
  values->connection_task = std::move(report);
}

// Nothing of a session reaches the page before the word that it is connected: a page still showing the
// session before it would show this one's data under that one's symbol. These few records wait in their
// channels meanwhile; a session that ends first has sent none. A gate closed unheard, because another session
// has begun, leaves the stop alone to wait for. (The wait is written out here: g++ 12 miscompiled it as a
// coroutine of its own awaited from this one, leaving the task blocked on the stop signal's lock.)
runtime::Task<void> once_heard(StopReceiver stop, runtime::WatchReceiver<bool> heard, runtime::Task<void> forwarder) {
  for (;;) {
    if (runtime::stop_raised(stop)) co_return;
    if (heard.borrow()) break;
    if (heard.is_closed()) {
      (void)co_await stop.changed();
      continue;
    }
    (void)co_await runtime::select_biased(runtime::changed(stop), runtime::changed(heard));
  }
  co_await std::move(forwarder);
}

// Both spawners' forwarders but depth. Each task is started before its slot is taken, so it may have run, or
// even ended, by the time its handle is stored.
runtime::Task<void> spawn_l1_forwarders(runtime::Runtime& rt, std::string symbol,
                                        const std::shared_ptr<core::EventSink>& sink,
                                        const std::shared_ptr<SharedAppState>& state, const StopReceiver& stop,
                                        L1Receivers receivers) {
  MarketDepthSession& session = state->market_depth;
  // The prints and the book are read as they come and held (the depth forwarder's redraw and the trades'
  // batch pass the connection word), so the source is never held back by a page that has not heard yet.
  auto trades = rt.spawn(forward_trades(sink, state, std::move(receivers.trade_rx), stop));
  auto volume = rt.spawn(store_rt_volume(state, std::move(receivers.rt_volume_rx), stop));
  auto company = rt.spawn(once_heard(stop, session.connection_word.heard(),
                                     forward_company_info(sink, std::move(receivers.contract_info_rx), stop)));
  auto status = rt.spawn(once_heard(stop, session.connection_word.heard(),
                                    forward_depth_status(sink, std::move(receivers.depth_status_rx), stop)));
  auto [luld_tx, luld_stop] = runtime::watch_channel(false);
  {
    auto values = co_await session.lock();
    values->trades_task = std::move(trades);
    values->volume_task = std::move(volume);
    values->company_task = std::move(company);
    values->status_task = std::move(status);
    values->luld_shutdown_tx = std::move(luld_tx);
  }
  auto heard = session.connection_word.heard();
  auto luld =
      rt.spawn(once_heard(luld_stop, std::move(heard),
                          forward_luld(sink, std::move(symbol), state, std::move(receivers.luld_rx), luld_stop)));
  auto values = co_await session.lock();
  values->luld_task = std::move(luld);
}

}  // namespace

L2Receivers take_receivers(depthscope::MarketDataHandle& handle) {
  return L2Receivers{
      std::move(handle.depth_rx),
      L1Receivers{std::move(handle.trade_rx), std::move(handle.rt_volume_rx), std::move(handle.contract_info_rx),
                  std::move(handle.depth_status_rx), std::move(handle.luld_rx)}};
}

runtime::Task<void> spawn_l2_tasks(runtime::Runtime& rt, std::string symbol, std::string protocol,
                                   std::shared_ptr<core::EventSink> sink, std::shared_ptr<SharedAppState> state,
                                   StopReceiver stop, L2Receivers receivers, SourceConnection source) {
  MarketDepthSession& session = state->market_depth;
  co_await report_connection(rt, symbol, std::move(protocol), "l2", sink, state, stop, std::move(source));
  auto depth = rt.spawn(forward_depth_updates(sink, state, std::move(receivers.depth_rx), stop));
  {
    auto values = co_await session.lock();
    values->depth_task = std::move(depth);
  }
  co_await spawn_l1_forwarders(rt, std::move(symbol), sink, state, stop, std::move(receivers.l1));
}

runtime::Task<void> spawn_l1_tasks(runtime::Runtime& rt, std::string symbol, std::string protocol,
                                   std::shared_ptr<core::EventSink> sink, std::shared_ptr<SharedAppState> state,
                                   StopReceiver stop, L1Receivers receivers, SourceConnection source) {
  co_await report_connection(rt, symbol, std::move(protocol), "l1", sink, state, stop, std::move(source));
  co_await spawn_l1_forwarders(rt, std::move(symbol), sink, state, stop, std::move(receivers));
}

}  // namespace orvane::app
