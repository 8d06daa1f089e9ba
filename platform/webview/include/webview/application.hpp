#pragma once
// Native windows that show an embedded front end, over GTK 3 and WebKitGTK. All windows share one web context,
// so they share its local storage, which lives in a folder of our choosing and survives restarts.
//
// The page side (see frontend/src/bridge.ts): a script put into the top frame of every page of our origin defines
// window.__ORVANE_IPC__.post(message), which resolves with {ok, value} or {ok: false, error}. Messages:
//   {kind: "invoke", cmd, args}        a named command, handed to the CommandHandler
//   {kind: "ready"}                    the page listens now: events queued for its window are delivered
//   {kind: "window", op, ...}          an operation on the page's own window: set_title {title}, title,
//                                      set_size {width, height}, inner_size, set_position {x, y}, outer_position,
//                                      set_always_on_top {on}, scale_factor (sizes and positions physical pixels)
// The page's own window tells it of changes as events "orvane://resize" {width, height} and "orvane://move" {x, y}.
// Events reach the page as a DOM CustomEvent "orvane-ipc" on window, detail {event, target, payload}.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/result.hpp"
#include "webview/asset_table.hpp"
#include "webview/shell.hpp"

namespace orvane::platform::webview {

struct Call {
  std::string command;
  nlohmann::json args;  // always an object
  std::string window_label;
};
// Ordered: records answer with their keys in declared order.
using Answer = runtime::Result<nlohmann::ordered_json, std::string>;
// Callable from any thread, once. Dropping every copy unanswered answers the page with an error, so no page
// waits forever on a call that was lost.
using Reply = std::function<void(Answer)>;
// Runs on the event-loop thread.
using CommandHandler = std::function<void(Call, Reply)>;

struct ApplicationOptions {
  const AssetTable* assets = nullptr;
  std::string content_security_policy;
  std::filesystem::path data_dir;
  std::filesystem::path cache_dir;
  // Windows whose pages may use the window operations; others are refused them (commands stay open to all).
  std::vector<std::string> window_operation_labels;
  // Lets WebKitWebDriver drive the windows; the first browsing context it asks for is the first window made.
  bool automation = false;
  std::string application_name;
  int application_version[3] = {0, 0, 0};
  // Events held for a page that has not said it is ready; past this the oldest are dropped and the loss is
  // logged with their names.
  std::size_t event_queue_limit = 10000;
  // Events whose payload is a whole state: while one waits for its page, a newer one of the same name and
  // target replaces it (at the newer one's place in the queue). The window's own "orvane://resize" and
  // "orvane://move" always do.
  std::vector<std::string> replacing_events;
  // How long the exit hooks together may take before the event loop ends regardless.
  std::chrono::milliseconds exit_time_limit{5000};
};

// The shell's origin; pages and commands from anywhere else are refused.
inline constexpr std::string_view kOrigin = "app://main";

class Application final : public Shell {
 public:
  // Needs a display; the text says why it cannot start.
  static runtime::Result<std::unique_ptr<Application>, std::string> create(ApplicationOptions options,
                                                                           CommandHandler handler);
  ~Application() override;
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Event-loop thread only; from another thread they fail.
  OpResult create_window(const WindowSpec& window_spec) override;
  bool has_window(std::string_view label) const override;
  OpResult show_window(std::string_view label) override;
  OpResult hide_window(std::string_view label) override;
  OpResult focus_window(std::string_view label) override;
  OpResult set_always_on_top(std::string_view label, bool on) override;
  OpResult on_close_requested(std::string_view label, CloseRequestHandler handler) override;
  void hide_all_windows();
  void destroy_all_windows();

  // Any thread. Every page receives every event (pages listen whatever window an event is addressed to);
  // `target` travels along for pages that filter on it.
  void emit(std::string_view event, nlohmann::ordered_json payload, std::string_view target = {}) override;
  // The same with the payload as JSON text from the program's own writers, delivered as it is: it is put into a
  // script unparsed, so it must be one JSON value; only a debug build checks (an assert).
  OpResult emit_json(std::string_view event, std::string payload_json, std::string_view target);

  // The windows go at once; the hooks run behind them while the event loop still answers what they post, and
  // the loop ends when they are done or the exit time limit has passed.
  void exit(int code) override;
  void add_exit_hook(std::string name, std::function<void()> hook) override;
  // Any thread: runs `fn` on the event-loop thread, after what is already posted.
  void post(std::function<void()> fn);
  // Any thread: SIGINT, SIGTERM and SIGHUP call `handler` on the event-loop thread instead of killing the process.
  void on_termination_signal(std::function<void(int)> handler);

  // Runs the event loop until quit; returns quit's code.
  int run();
  // Any thread.
  void quit(int code);

  struct Impl;

 private:
  explicit Application(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::platform::webview
