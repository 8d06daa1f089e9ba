#pragma once
// The settings dialog's commands: get_config and save_config (broker, account, theme, automatic connect,
// debug-log file, the broker login), get_l2_settings and save_l2_settings (market data and its API key),
// get_ui_settings, save_theme, get_order_settings, save_order_settings and save_hotkeys.
//
// They work on the live configuration under its lock, one lock of the shared state at a time, and a saving
// command holds the configuration lock until the whole file is written, so two saves never interleave. The
// credential store and the file are reached on the blocking pool: a store call can wait on a keyring's
// unlock prompt, and no runtime worker waits with it.
#include <functional>
#include <memory>
#include <string>

#include "runtime/result.hpp"
#include "runtime/task.hpp"

namespace orvane::core {
class EventSink;
}
namespace orvane::platform {
class CredentialStore;
}

namespace orvane::app {

class CommandRegistrar;
struct SharedAppState;

// The market-depth session's connect_l2_session: waits for the session's connect lock, restarts the session
// for `symbol` (already trimmed and upper-cased) at the depth held in l2_depth with the settings and the API
// key read afresh, and sends its status events to `sink`. Answers the session's error text on failure.
using L2SessionConnect = std::function<runtime::Task<runtime::Result<void, std::string>>(
    std::string symbol, std::shared_ptr<core::EventSink> sink, std::shared_ptr<SharedAppState> state)>;

// Stands in until the market-depth session is linked in: answers "market-depth session is not available in
// this build".
L2SessionConnect unavailable_l2_session();

// What the settings commands reach outside the shared state. An empty member takes the program's own.
struct SettingsServices {
  // The system's credential store. Its calls block (each for a bounded time) and run on the blocking pool.
  std::shared_ptr<platform::CredentialStore> credentials;
  // unavailable_l2_session(); save_l2_settings restarts a running market-data session through it.
  L2SessionConnect connect_l2_session;
};

// All nine settings commands. Needs a dispatcher with a runtime; the commands find SharedAppState and the
// event sink (the desktop) in its managed state when they run.
void register_config_commands(CommandRegistrar& r, SettingsServices services = {});

}  // namespace orvane::app
