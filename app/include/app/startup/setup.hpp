#pragma once
// The setup hook: runs once on the event-loop thread after the window "main" exists.
#include <memory>

#include "app/commands/dispatcher.hpp"
#include "app/desktop.hpp"

namespace orvane::core {
struct Orvane2Config;
}

namespace orvane::app {

struct SharedAppState;

// Builds SharedAppState from the loaded configuration (moved in whole), registers it and the desktop handle
// with the dispatcher's managed state, and makes a close request of the window "main" end the process.
// Without a window "main" nothing is attached. Cannot fail. Answers the state it registered.
std::shared_ptr<SharedAppState> setup_app(Desktop& desktop, core::Orvane2Config config, Dispatcher& dispatcher);

// The close-request handler of the window "main": asks the shell to exit with status 0 and lets the window
// close. No broker disconnect, order-logger stop or market-depth teardown runs first.
CloseRequestHandler exit_on_main_close(Desktop& desktop);

}  // namespace orvane::app
