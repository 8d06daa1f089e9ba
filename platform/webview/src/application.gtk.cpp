/*
 * Builds the GTK and WebKit side of the application and keeps all window work on one event-loop
 * thread. Creation prepares the shared state, the web context and its URI scheme; windows made
 * later sit in a map by label, where the window calls look them up. Page requests come in through
 * the scheme and go either to the command channel or to the embedded files. Window operations
 * called from another thread return an error, while events and exit may start anywhere and are
 * posted to the loop. Exit goes from the loop to a worker thread for the hooks and back again.
 */
#include "webview/application.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <thread>

#include "application_impl.gtk.hpp"
#include "asset_scheme.gtk.hpp"
#include "call_request.gtk.hpp"
#include "event_detail.hpp"
#include "main_loop.gtk.hpp"
#include "origin.hpp"
#include "page_script.hpp"
#include "script_json.hpp"

namespace orvane::platform::webview {
namespace {

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<Application::Impl*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  // The call address counts only under our origin; the same path under another one falls through
  // to the file branch, which refuses it.
  if (path != nullptr && path == kCallPath && is_our_uri(webkit_uri_scheme_request_get_uri(request))) {
    app->on_call(request);
    return;
  }
  serve_scheme_request(request, *app->options.assets, app->options.content_security_policy);
}

// Hands the first window's view to automation once; later requests get null. The flag is set only
// after the window is found, so a request made while that window is missing does not use up the
// handover.
WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  auto* app = static_cast<Application::Impl*>(data);
  if (app->automation_view_handed) return nullptr;
  Window* w = app->find(app->first_label);
  if (w == nullptr) return nullptr;
  app->automation_view_handed = true;
  return w->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* app = static_cast<Application::Impl*>(data);
  ApplicationInfoPtr info(webkit_application_info_new());
  webkit_application_info_set_name(info.get(), app->options.application_name.c_str());
  webkit_application_info_set_version(info.get(), static_cast<guint64>(app->options.application_version[0]),
                                      static_cast<guint64>(app->options.application_version[1]),
                                      static_cast<guint64>(app->options.application_version[2]));
  webkit_automation_session_set_application_info(session, info.get());
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), app);
}

}  // namespace

// Call it on the thread that will later call run(): Impl records the thread that constructs it as
// the loop thread, and window operations are refused on any other.
runtime::Result<std::unique_ptr<Application>, std::string> Application::create(ApplicationOptions options,
                                                                                CommandHandler handler) {
  if (options.assets == nullptr) return runtime::unexpected(std::string("no embedded front end"));
  if (!gtk_init_check(nullptr, nullptr)) {
    return runtime::unexpected(std::string("cannot open the display (is DISPLAY set?)"));
  }
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->handler = std::move(handler);
  // Uses the key Impl drew when it was constructed, the same one on_call() later checks page
  // messages against.
  impl->page_script = page_script(impl->key);

  std::error_code ec;
  std::filesystem::create_directories(impl->options.data_dir, ec);
  std::filesystem::create_directories(impl->options.cache_dir, ec);
  GObjectPtr<WebKitWebsiteDataManager> data(webkit_website_data_manager_new(
      "base-data-directory", impl->options.data_dir.c_str(), "base-cache-directory",
      impl->options.cache_dir.c_str(), nullptr));
  impl->context.reset(webkit_web_context_new_with_website_data_manager(data.get()));

  const std::string scheme(kOrigin.substr(0, kOrigin.find(':')));
  // The raw Impl pointer given to the callbacks stays valid when impl is moved into the
  // Application below, since moving a unique_ptr leaves its object where it is.
  webkit_web_context_register_uri_scheme(impl->context.get(), scheme.c_str(), on_scheme_request, impl.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->context.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  if (impl->options.automation) {
    webkit_web_context_set_automation_allowed(impl->context.get(), TRUE);
    g_signal_connect(impl->context.get(), "automation-started", G_CALLBACK(on_automation_started), impl.get());
  }

  impl->settings.reset(webkit_settings_new());
  webkit_settings_set_enable_developer_extras(impl->settings.get(), FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(impl->settings.get(), FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(impl->settings.get(), FALSE);
  return std::unique_ptr<Application>(new Application(std::move(impl)));
}

Application::Application(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Must happen while impl_ still exists, because destroying a window erases its entry in the map
// there.
Application::~Application() { destroy_all_windows(); }

namespace {
// GTK is not thread-safe: a window call from another thread is a caller's bug, refused rather than a crash.
OpResult on_loop_thread(const Application::Impl& impl, std::string_view op) {
  if (std::this_thread::get_id() == impl.loop_thread) return {};
  return runtime::unexpected(std::string(op) + " must be called on the event-loop thread");
}
}  // namespace

OpResult Application::create_window(const WindowSpec& window_spec) {
  if (auto on = on_loop_thread(*impl_, "create_window"); !on) return on;
  if (impl_->find(window_spec.label) != nullptr) {
    return runtime::unexpected("a window labelled " + window_spec.label + " exists");
  }
  // The first window created sets this label and later ones leave it alone; it names the view
  // automation is given.
  if (impl_->first_label.empty()) impl_->first_label = window_spec.label;
  impl_->windows.emplace(window_spec.label, open_window(*impl_, window_spec));
  return {};
}

bool Application::has_window(std::string_view label) const { return impl_->find(label) != nullptr; }

namespace {
runtime::Unexpected<std::string> no_window(std::string_view label) {
  return runtime::unexpected("window not found: " + std::string(label));
}
}  // namespace

OpResult Application::show_window(std::string_view label) {
  if (auto on = on_loop_thread(*impl_, "show_window"); !on) return on;
  Window* w = impl_->find(label);
  if (w == nullptr) return no_window(label);
  // Shows the web view inside along with the toplevel; showing the toplevel alone would leave a
  // child that was never shown invisible.
  gtk_widget_show_all(w->window);
  return {};
}

OpResult Application::hide_window(std::string_view label) {
  if (auto on = on_loop_thread(*impl_, "hide_window"); !on) return on;
  Window* w = impl_->find(label);
  if (w == nullptr) return no_window(label);
  gtk_widget_hide(w->window);
  return {};
}

OpResult Application::focus_window(std::string_view label) {
  if (auto on = on_loop_thread(*impl_, "focus_window"); !on) return on;
  Window* w = impl_->find(label);
  if (w == nullptr) return no_window(label);
  gtk_window_present(GTK_WINDOW(w->window));
  return {};
}

OpResult Application::set_always_on_top(std::string_view label, bool on) {
  if (auto on = on_loop_thread(*impl_, "set_always_on_top"); !on) return on;
  Window* w = impl_->find(label);
  if (w == nullptr) return no_window(label);
  gtk_window_set_keep_above(GTK_WINDOW(w->window), on ? TRUE : FALSE);
  return {};
}

// The handler is stored in the Window, so it goes when the window does: a new window with the same
// label needs its own.
OpResult Application::on_close_requested(std::string_view label, CloseRequestHandler handler) {
  if (auto on = on_loop_thread(*impl_, "on_close_requested"); !on) return on;
  Window* w = impl_->find(label);
  if (w == nullptr) return no_window(label);
  w->on_close = std::move(handler);
  return {};
}

// Hiding leaves each Window and its map entry in place, so one pass over the map is enough and the
// pages live on while the exit hooks run.
void Application::hide_all_windows() {
  for (auto& [label, w] : impl_->windows) gtk_widget_hide(w->window);
}

void Application::destroy_all_windows() {
  // The pointers are copied out first: erasing an entry while the range-for stands on it would
  // invalidate the iterator.
  std::vector<GtkWidget*> windows;
  for (auto& [label, w] : impl_->windows) windows.push_back(w->window);
  for (GtkWidget* window : windows) gtk_widget_destroy(window);  // each destroy erases its entry
}

void Application::emit(std::string_view event, nlohmann::ordered_json payload, std::string_view target) {
  // Serialised by the caller's thread; the loop thread only queues and hands over text.
  std::string detail =
      script_json(nlohmann::ordered_json{{"event", event}, {"target", target}, {"payload", std::move(payload)}});
  // Captures strings rather than the views, since the caller's text may be gone when the loop gets
  // here. Every window is passed to deliver() together with the target.
  post_to_loop(
      [impl = impl_.get(), event = std::string(event), target = std::string(target), detail = std::move(detail)] {
        for (auto& [label, w] : impl->windows) impl->deliver(*w, event, target, detail);
      });
}

// Takes a payload that is JSON text already, so no JSON value has to be built for it. Success
// means the event was posted, not that a page has received it.
OpResult Application::emit_json(std::string_view event, std::string payload_json, std::string_view target) {
  std::string detail = event_detail(event, target, std::move(payload_json));
  post_to_loop(
      [impl = impl_.get(), event = std::string(event), target = std::string(target), detail = std::move(detail)] {
        for (auto& [label, w] : impl->windows) impl->deliver(*w, event, target, detail);
      });
  return {};
}

void Application::post(std::function<void()> fn) { post_to_loop(std::move(fn)); }

void Application::on_termination_signal(std::function<void(int)> handler) {
  on_termination_signals(std::move(handler));
}

void Application::add_exit_hook(std::string name, std::function<void()> hook) {
  impl_->exit_hooks.add(std::move(name), std::move(hook));
}

// The first call wins, its code included: exit(0) followed by exit(3) still asks for 0. The posted
// steps and the detached thread hold `this`, so the Application must outlive them.
void Application::exit(int code) {
  if (impl_->exiting.exchange(true)) return;
  post_to_loop([this, code] {
    // The windows go at once; the hooks run behind them, the event loop still answering what they post.
    hide_all_windows();
    // A hook may post to the loop and wait for the result; run on the loop thread itself, it would
    // wait for ever.
    std::thread([this, code] {
      (void)impl_->exit_hooks.run(impl_->options.exit_time_limit);
      // Back to the loop thread, since GTK widgets may be destroyed only there.
      post_to_loop([this, code] {
        destroy_all_windows();
        quit(code);
      });
    }).detach();
  });
}

int Application::run() {
  gtk_main();
  return impl_->exit_code.load();
}

// Stores the code before posting the quit, so that run() finds it once gtk_main() returns.
void Application::quit(int code) {
  impl_->exit_code = code;
  post_to_loop([] { gtk_main_quit(); });
}

}  // namespace orvane::platform::webview
