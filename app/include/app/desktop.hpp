#pragma once
// The desktop application: native windows showing the embedded front end, the command channel from their
// pages to the dispatcher, events back to them, and the one exit path of the process.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <mutex>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/state/event_sink.hpp"
#include "runtime/result.hpp"

namespace orvane::app {

class Dispatcher;

// Failures of window operations carry the shell's own text; commands pass it to the page unchanged.
using WindowResult = runtime::Result<void, std::string>;

// One window of the front end. Sizes are logical pixels of the inner (page) area.
struct WindowSpec {
  std::string label;
  std::string page = "index.html";  // below the embedded front end, query allowed: "index.html?view=locator"
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool resizable = true;
  bool always_on_top = false;
};

// What a close-request handler decides: let the window close, or keep it (a panel hides instead).
enum class CloseDecision { close, keep };
using CloseRequestHandler = std::function<CloseDecision()>;

// The handle that commands, the setup hook and background jobs use. It lives from run_desktop's start until
// the process ends, so a reference to it may be kept anywhere.
class Desktop : public core::EventSink {
 public:
  ~Desktop() override = default;

  // The core's way in (any thread): `payload_json` must be one JSON text; anything else is refused unsent.
  // The default parses it and calls the emit below; a shell may deliver the text as it is.
  using core::EventSink::emit;
  core::EmitResult emit(std::string_view event, std::string payload_json, const core::EventTarget& target) override;

  // Any thread. Delivers `event` to the page of the window labelled `target`, or to every window when
  // `target` is empty. Pages subscribe by name whatever window an event is addressed to, so a page that
  // listens receives it either way. Events reach a page only once it has loaded its script; until then they
  // wait in that window's queue.
  // Payloads keep their key order; a plain nlohmann::json converts.
  virtual void emit(std::string_view event, nlohmann::ordered_json payload, std::string_view target = {}) = 0;

  // Event-loop thread only: the setup hook, inline commands and close-request handlers run there.
  virtual bool has_window(std::string_view label) const = 0;
  virtual WindowResult create_window(const WindowSpec& window) = 0;
  virtual WindowResult show_window(std::string_view label) = 0;
  virtual WindowResult hide_window(std::string_view label) = 0;
  virtual WindowResult focus_window(std::string_view label) = 0;
  virtual WindowResult set_always_on_top(std::string_view label, bool on) = 0;
  // The handler runs on the event-loop thread each time the user (or automation) asks the window to close.
  // One handler per window; a later one replaces it.
  virtual WindowResult on_close_requested(std::string_view label, CloseRequestHandler handler) = 0;

  // Any thread, returns at once. Closes the windows, runs the exit hooks in the order they were added within
  // the exit time limit (DesktopOptions), then ends the process with `code`. A second call changes nothing.
  virtual void exit(int code) = 0;
  // Any thread. Work that must finish before the process ends (draining the order log). A hook still running
  // when the time limit ends is abandoned with an error line.
  virtual void add_exit_hook(std::string name, std::function<void()> hook) = 0;
};

// The work that must finish before the process ends, run on the exit path in the order it was added. A hook
// that throws is logged and the next one runs; a hook still running at the time limit is abandoned (its thread
// is left behind), and so are the hooks after it.
class ExitHooks {
 public:
  void add(std::string name, std::function<void()> hook);
  // Blocks until every hook has run or `limit` has passed; returns the names of the hooks that did not finish.
  std::vector<std::string> run(std::chrono::milliseconds limit);

 private:
  struct Hook {
    std::string name;
    std::function<void()> run;
  };
  std::mutex mutex_;
  std::vector<Hook> hooks_;
};

struct DesktopOptions {
  // The web view's own data (local storage keeps the front end's layout there): it must stay the same across
  // runs. Empty: "orvane2/webview" below $XDG_DATA_HOME (~/.local/share).
  std::filesystem::path data_dir;
  // Empty: "orvane2/webview" below $XDG_CACHE_HOME (~/.cache).
  std::filesystem::path cache_dir;
  // How long the exit hooks together may take before the process ends regardless.
  std::chrono::milliseconds exit_time_limit{5000};
  // Lets WebKitWebDriver drive the windows. For tests only: desktop_options_from_environment sets it when
  // ORVANE_AUTOMATION=1.
  bool automation = false;
};

// The windows of the workstation. The panels show the same page as "main", their view chosen by the query.
WindowSpec main_window_spec();
WindowSpec detached_panel_spec(bool always_on_top);
WindowSpec locator_panel_spec(bool always_on_top);

// open_detached_panel, close_detached_panel, open_locator_panel, close_locator_panel and close_window, bound to
// `desktop`. run_desktop calls it; tests call it with a desktop of their own.
runtime::Result<void, std::string> register_window_commands(Dispatcher& dispatcher, Desktop& desktop);

// The options above from the environment (ORVANE_AUTOMATION for tests).
DesktopOptions desktop_options_from_environment();

// Runs once, on the event-loop thread, after the window "main" exists. It may keep the reference.
using SetupHook = std::function<void(Desktop&)>;

// Opens the window "main" with the embedded front end, registers the window commands (open_detached_panel,
// close_detached_panel, open_locator_panel, close_locator_panel, close_window) with `dispatcher`, calls
// `setup`, and runs the event loop. Page calls go to `dispatcher`; its answers may come from any thread.
// Returns only when the desktop cannot start (no display: 101); otherwise the process ends through
// Desktop::exit.
int run_desktop(DesktopOptions options, SetupHook setup, Dispatcher& dispatcher);

}  // namespace orvane::app
