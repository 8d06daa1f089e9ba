#include "app/market_depth/forwarders.hpp"
#include "app/state/shared_app_state.hpp"
#include "market_depth/forwarder_wait.hpp"

namespace orvane::app {

runtime::Task<void> store_rt_volume(std::shared_ptr<SharedAppState> state,
                                    runtime::Receiver<depthscope::RtVolume> rt_volume_rx, StopReceiver stop) {
  using Kind = market_depth::Pass<depthscope::RtVolume>::Kind;
  for (;;) {
    auto pass = co_await market_depth::next_pass(stop, rt_volume_rx);
    if (pass.kind != Kind::record) co_return;
    const depthscope::RtVolume volume = *pass.record;
    // A zero, negative or NaN figure is a source that has none yet: the last real one stays on show.
    const bool total = volume.total_volume > 0.0;
    const bool vwap = volume.vwap > 0.0;
    if (!total && !vwap) continue;
    auto values = co_await state->market_depth.lock();
    if (total) values->l2_total_volume = volume.total_volume;
    if (vwap) values->l2_vwap = volume.vwap;
  }
}

}  // namespace orvane::app
