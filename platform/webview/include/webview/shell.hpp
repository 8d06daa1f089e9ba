#pragma once
// The desktop shell as the application sees it: its windows, events to their pages, and the one exit path of the
// process. Application is the real one; tests put a fake of their own in its place.
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "runtime/result.hpp"

namespace orvane::platform::webview {

// Failures carry the shell's own text; commands pass it to the page unchanged.
using OpResult = runtime::Result<void, std::string>;

// One window of the front end. Sizes are logical pixels of the inner (page) area.
struct WindowSpec {
  std::string label;
  std::string page = "index.html";  // below the origin, query allowed: "index.html?view=locator"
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

class Shell {
 public:
  virtual ~Shell() = default;

  // Any thread. Delivers `event` to the page of the window labelled `target`, or to every window when
  // `target` is empty. Pages subscribe by name whatever window an event is addressed to, so a page that
  // listens receives it either way. Events reach a page only once it has loaded its script; until then they
  // wait in that window's queue.
  // Payloads keep their key order; a plain nlohmann::json converts.
  virtual void emit(std::string_view event, nlohmann::ordered_json payload, std::string_view target = {}) = 0;

  // Event-loop thread only: the setup hook, inline commands and close-request handlers run there.
  virtual bool has_window(std::string_view label) const = 0;
  virtual OpResult create_window(const WindowSpec& window) = 0;
  virtual OpResult show_window(std::string_view label) = 0;
  virtual OpResult hide_window(std::string_view label) = 0;
  virtual OpResult focus_window(std::string_view label) = 0;
  virtual OpResult set_always_on_top(std::string_view label, bool on) = 0;
  // The handler runs on the event-loop thread each time the user (or a script, or automation) asks the window
  // to close. One handler per window; a later one replaces it. Without a handler the window closes.
  virtual OpResult on_close_requested(std::string_view label, CloseRequestHandler handler) = 0;

  // Any thread, returns at once. Closes the windows, runs the exit hooks in the order they were added within
  // the exit time limit, then ends the event loop with `code`. A second call changes nothing.
  virtual void exit(int code) = 0;
  // Any thread. Work that must finish before the process ends (draining the order log). A hook still running
  // when the time limit ends is abandoned with an error line.
  virtual void add_exit_hook(std::string name, std::function<void()> hook) = 0;
};

}  // namespace orvane::platform::webview
