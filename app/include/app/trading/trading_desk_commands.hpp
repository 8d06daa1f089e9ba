#pragma once
// The trader's desk: order entry and cancel, position close, symbol search and quotes, short locates,
// hotkeys and the page's diagnostic line. Start-up registers them with the other trading commands.
#include <string>

#include "runtime/result.hpp"

namespace orvane::app {

class CommandRegistrar;

// place_order, cancel_order, close_position, close_symbol_position, search_symbol, subscribe_quotes,
// get_hotkeys, get_short_locate_destinations, get_short_locate_requests, request_short_locate,
// accept_short_locate, decline_short_locate, diag_log. Needs a dispatcher with a runtime; the commands find
// SharedAppState (and the event sink) in its managed state when they run.
void register_trading_desk_commands(CommandRegistrar& r);

}  // namespace orvane::app
