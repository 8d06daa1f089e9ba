#pragma once
// The market-depth session's front-end commands. Start-up registers them with the other commands.
#include "core/state/event_sink.hpp"
#include "runtime/task.hpp"

namespace orvane::runtime {
class Runtime;
}

namespace orvane::app {

class CommandRegistrar;
struct SharedAppState;

// "disconnect_l2": the teardown, then "l2-connection-status" {connected false, the last connect's symbol (null
// when none), protocol null} without a level; answers null. It waits for a connect in progress to finish, so
// the session that connect starts is ended too and sends nothing after the page was told "disconnected".
runtime::Task<void> disconnect_l2(runtime::Runtime& rt, SharedAppState& state, core::EventSink& sink);

// disconnect_l2. Needs a dispatcher with a runtime; SharedAppState and the event sink come from its managed state.
void register_market_depth_commands(CommandRegistrar& r);

}  // namespace orvane::app
