/*
 * Passes limit-up/limit-down bands from a market data channel on to every window as "luld-update"
 * events, one per record, until the wait yields something else. A connection status event goes out
 * before the loop when the bands are enabled, and another after it.
 */
#include <string>
#include <utility>

#include "app/market_depth/forwarder_payloads.hpp"
#include "app/market_depth/forwarders.hpp"
#include "app/state/shared_app_state.hpp"
#include "core/state/front_end_events.hpp"
#include "core/state/payloads.hpp"
#include "market_depth/forwarder_wait.hpp"

namespace orvane::app {

runtime::Task<void> forward_luld(std::shared_ptr<core::EventSink> sink, std::string symbol,
                                 std::shared_ptr<SharedAppState> state,
                                 runtime::Receiver<depthscope::LuldBands> luld_rx, StopReceiver stop) {
  using Kind = market_depth::Pass<depthscope::LuldBands>::Kind;
  bool enabled = false;
  {
    // Read once under the configuration lock, which the closing brace releases before the first
    // emit: a setting changed later does not reach a forwarder already running.
    auto config = co_await state->config.lock();
    enabled = config->l2.luld_enabled;
  }
  if (enabled) (void)core::emit_luld_connection_status(*sink, core::LuldConnectionStatusPayload{true});
  // Bands that arrive while they are switched off in the settings are still shown.
  for (;;) {
    auto pass = co_await market_depth::next_pass(stop, luld_rx);
    // Leaving the loop leads to the "false" status below even when "true" was not sent, as with
    // bands switched off.
    if (pass.kind != Kind::record) break;
    LuldUpdatePayload payload{symbol, pass.record->limit_up, pass.record->limit_down, std::nullopt};
    std::string text;
    append_json(text, payload);
    (void)sink->emit("luld-update", std::move(text), core::EventTarget::all_windows());
  }
  (void)core::emit_luld_connection_status(*sink, core::LuldConnectionStatusPayload{false});
}

}  // namespace orvane::app
