#pragma once
#include <functional>

namespace orvane::platform::webview {

// Runs `fn` on the GTK main loop's thread, after what is already posted. Everything posted to the loop goes
// through here, so posting never runs the work inside the caller.
void post_to_loop(std::function<void()> fn);

// Calls `handler` with the signal's number on the loop's thread for each SIGINT, SIGTERM and SIGHUP, in place of
// their default action. `handler` lives until the process ends.
void on_termination_signals(std::function<void(int)> handler);

}  // namespace orvane::platform::webview
