/*
 * Relays status texts from a channel to all windows as depth-status events, each encoded as a JSON
 * string.
 */
#include <string>
#include <utility>

#include "app/market_depth/forwarders.hpp"
#include "core/json/text_writer.hpp"
#include "market_depth/forwarder_wait.hpp"

namespace orvane::app {

runtime::Task<void> forward_depth_status(std::shared_ptr<core::EventSink> sink,
                                         runtime::Receiver<std::string> depth_status_rx, StopReceiver stop) {
  using Kind = market_depth::Pass<std::string>::Kind;
  for (;;) {
    auto pass = co_await market_depth::next_pass(stop, depth_status_rx);
    // Without a timer no tick can come, so this is a raised stop or an ended channel, and either
    // finishes the task.
    if (pass.kind != Kind::record) co_return;
    std::string text;
    core::json::append_string(text, *pass.record);
    (void)sink->emit("depth-status", std::move(text), core::EventTarget::all_windows());
  }
}

}  // namespace orvane::app
