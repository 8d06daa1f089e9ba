#pragma once
// The desktop application: native windows showing the embedded front end, the command channel from their
// pages to the dispatcher, events back to them, and the one exit path of the process.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/state/event_sink.hpp"
#include "runtime/result.hpp"
#include "webview/asset_table.hpp"
#include "webview/shell.hpp"

namespace orvane::app {

class CommandRegistrar;
class Dispatcher;

using platform::webview::CloseDecision;
using platform::webview::CloseRequestHandler;
using platform::webview::WindowSpec;
using WindowResult = platform::webview::OpResult;

// The handle that commands, the setup hook and background jobs use: the platform's shell (windows, events,
// exit path), which is also the core's event sink. It lives from run_desktop's start until the process ends, so
// a reference to it may be kept anywhere.
class Desktop : public core::EventSink, public platform::webview::Shell {
 public:
  ~Desktop() override = default;

  // The core's way in (any thread): `payload_json` must be one JSON text, as the core's writers make it. The
  // default parses it, refusing anything else unsent, and calls the shell's emit; a shell may deliver the text as
  // it is, unparsed.
  using core::EventSink::emit;
  using platform::webview::Shell::emit;
  core::EmitResult emit(std::string_view event, std::string payload_json, const core::EventTarget& target) override;
};

struct DesktopOptions {
  // The web view's own data (local storage keeps the front end's layout there): it must stay the same across
  // runs. Empty: "orvane2/webview" below $XDG_DATA_HOME (~/.local/share).
  std::filesystem::path data_dir;
  // Empty: "orvane2/webview" below $XDG_CACHE_HOME (~/.cache).
  std::filesystem::path cache_dir;
  // How long the exit hooks together may take before the process ends regardless.
  std::chrono::milliseconds exit_time_limit{5000};
  // Lets WebKitWebDriver drive the windows and answers the automation commands (src/shell/automation_commands.hpp).
  // For tests only: desktop_options_from_environment sets it when ORVANE_AUTOMATION=1.
  bool automation = false;
};

// The windows of the workstation. The panels show the same page as "main", their view chosen by the query.
WindowSpec main_window_spec();
WindowSpec detached_panel_spec(bool always_on_top);
WindowSpec locator_panel_spec(bool always_on_top);

// open_detached_panel, close_detached_panel, open_locator_panel, close_locator_panel and close_window, bound to
// `desktop`. run_desktop calls it; tests call it with a desktop of their own.
void register_window_commands(CommandRegistrar& r, Desktop& desktop);

// The options above from the environment (ORVANE_AUTOMATION for tests).
DesktopOptions desktop_options_from_environment();

// Runs once, on the event-loop thread, after the window "main" exists. It may keep the reference.
using SetupHook = std::function<void(Desktop&)>;

// Opens the window "main" showing `assets` (the embedded front end, which the executable links), registers the
// window commands (open_detached_panel, close_detached_panel, open_locator_panel, close_locator_panel,
// close_window) with `dispatcher`, calls `setup`, and runs the event loop. Page calls go to `dispatcher`; its
// answers may come from any thread. Returns only when the desktop cannot start (no display: 101); otherwise the
// process ends through Desktop::exit.
int run_desktop(DesktopOptions options, const platform::webview::AssetTable& assets, SetupHook setup,
                Dispatcher& dispatcher);

}  // namespace orvane::app
