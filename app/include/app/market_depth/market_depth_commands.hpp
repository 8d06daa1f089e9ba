#pragma once
// The market-depth session's front-end commands. Start-up registers them with the other commands.
#include <memory>
#include <nlohmann/json.hpp>

#include "app/market_depth/market_data_sources.hpp"
#include "core/state/event_sink.hpp"
#include "runtime/task.hpp"

namespace orvane::runtime {
class Runtime;
}

namespace orvane::app {

class CommandRegistrar;
class SessionStarter;
struct SharedAppState;

// "disconnect_l2": the teardown, then "l2-connection-status" {connected false, the last connect's symbol (null
// when none), protocol null} without a level; answers null. It waits for a connect in progress to finish, so
// the session that connect starts is ended too and sends nothing after the page was told "disconnected".
runtime::Task<void> disconnect_l2(runtime::Runtime& rt, SharedAppState& state, core::EventSink& sink);

// "get_l2_status": what a page that starts now has missed of the running session: the last
// "l2-connection-status" {connected, symbol, protocol, level}, its level as the depth toggles left it since; null
// before a session's first word. A connected session sends its book again for the page's emptied ladder.
nlohmann::ordered_json get_l2_status(SharedAppState& state);

// connect_l2, connect_l1, connect_symbol, disconnect_l2, set_l2_depth, toggle_depth_off, toggle_depth_on and
// get_l2_status, on one SessionStarter. Needs a dispatcher with a runtime; SharedAppState and the event sink come
// from its managed state. Empty entries of `sources` take this build's own.
void register_market_depth_commands(CommandRegistrar& r, MarketDataSources sources = {});
// The same on a starter the caller shares (start-up hands it to the settings' restart too).
void register_market_depth_commands_on(CommandRegistrar& r, std::shared_ptr<SessionStarter> starter);

}  // namespace orvane::app
