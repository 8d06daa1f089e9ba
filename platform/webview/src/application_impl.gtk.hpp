#pragma once
// What the GTK backend's files share: one window and the application's state. Event-loop thread only, except
// where a member says otherwise.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "channel_key.hpp"
#include "exit_hooks.hpp"
#include "gobject_ptr.gtk.hpp"
#include "webview/application.hpp"
#include "webview/event_queue.hpp"
#include "window_operation.hpp"

namespace orvane::platform::webview {

struct Window {
  Window(Application::Impl* app, std::string label, std::uint64_t id, std::size_t queue_limit,
         std::set<std::string, std::less<>> replacing_events)
      : app(app), label(std::move(label)), id(id), events(queue_limit, std::move(replacing_events)) {}

  Application::Impl* app;
  std::string label;
  std::uint64_t id;  // tells a window from a later one with the same label
  GtkWidget* window = nullptr;  // GTK owns the toplevel and, inside it, the view
  WebKitWebView* view = nullptr;
  GObjectPtr<WebKitUserContentManager> content;
  CloseRequestHandler on_close;
  EventQueue events;
  // The page's request for its next events, held until there are some; a new document drops it.
  std::shared_ptr<WebKitURISchemeRequest> events_request;
  int last_width = -1, last_height = -1, last_x = INT32_MIN, last_y = INT32_MIN;
  std::chrono::steady_clock::time_point last_crash{};
};

struct Application::Impl {
  ApplicationOptions options;
  CommandHandler handler;
  std::string key = random_channel_key();
  std::string page_script;
  GObjectPtr<WebKitWebContext> context;
  GObjectPtr<WebKitSettings> settings;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows;
  std::uint64_t next_id = 1;
  bool automation_view_handed = false;
  std::string first_label;
  std::atomic<int> exit_code{0};
  std::atomic<bool> exiting{false};
  ExitHooks exit_hooks;
  std::thread::id loop_thread = std::this_thread::get_id();

  Window* find(std::string_view label) const {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }
  Window* find(std::string_view label, std::uint64_t id) const {
    Window* w = find(label);
    return w != nullptr && w->id == id ? w : nullptr;
  }
  // `detail` is the event's whole JSON text; `event` and `target` are its name and target as they are in it.
  void deliver(Window& w, std::string_view event, std::string_view target, std::string detail);
  void schedule_flush(Window& w);
  // Answers the page's held events request with what waits, if both are there.
  void flush(Window& w);
  // A page's call, posted to the call address of our scheme.
  void on_call(WebKitURISchemeRequest* request);
  nlohmann::ordered_json apply(Window& w, const WindowOperation& operation);
};

// Makes the window: its content manager with the page script and the command channel, its view, its toplevel,
// every signal connected, and its page loading. The caller files it under its label.
std::unique_ptr<Window> open_window(Application::Impl& app, const WindowSpec& window_spec);

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace orvane::platform::webview
