#pragma once
// switch_account: makes another account of the connected broker the current one. Unless the configuration
// allows live accounts, only an account that the snapshot lists as a paper account may be chosen.
#include <string>
#include <string_view>

#include "core/state/event_sink.hpp"
#include "runtime/result.hpp"
#include "runtime/task.hpp"

namespace orvane::runtime {
class Runtime;
}

namespace orvane::app {

class CommandRegistrar;
struct SharedAppState;

// "Blocked: {} is a live account (enable Allow Live Accounts in config)"
std::string live_account_blocked(std::string_view account_id);

// The guard, then the broker's switch as a blocking job ("Not connected", "Task join error: {}", "Switch
// failed: {}"), then "connection-status" with the new account and the refresh. The snapshot learns of the
// switch from the broker's own events and the refresh; the configuration is not written. A switch whose
// connection ended while the broker worked tells the front end nothing and answers "Switch failed: the
// connection ended during the switch".
runtime::Task<runtime::Result<void, std::string>> switch_account(runtime::Runtime& rt, SharedAppState& state,
                                                                 core::EventSink& sink, std::string account_id);

void register_account_switch_command(CommandRegistrar& r);

}  // namespace orvane::app
