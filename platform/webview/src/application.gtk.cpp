#include "webview/application.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include <spdlog/spdlog.h>

#include "asset_scheme.gtk.hpp"
#include "channel_key.hpp"
#include "event_queue.hpp"
#include "exit_hooks.hpp"
#include "gobject_ptr.gtk.hpp"
#include "main_loop.gtk.hpp"
#include "origin.hpp"
#include "page_message.hpp"
#include "page_script.hpp"
#include "reply_envelope.hpp"
#include "script_json.hpp"
#include "window_operation.hpp"

namespace orvane::platform::webview {
namespace {
constexpr const char* kMessageHandler = "orvane";
}  // namespace

struct Window {
  Window(Application::Impl* app, std::string label, std::uint64_t id, std::size_t queue_limit)
      : app(app), label(std::move(label)), id(id), events(queue_limit) {}

  Application::Impl* app;
  std::string label;
  std::uint64_t id;  // tells a window from a later one with the same label
  GtkWidget* window = nullptr;  // GTK owns the toplevel and, inside it, the view
  WebKitWebView* view = nullptr;
  GObjectPtr<WebKitUserContentManager> content;
  CloseRequestHandler on_close;
  EventQueue events;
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
  void deliver(Window& w, std::string detail);
  void schedule_flush(Window& w);
  void on_message(Window& w, JSCValue* value, WebKitScriptMessageReply* reply);
  nlohmann::ordered_json apply(Window& w, const WindowOperation& operation);
};

namespace {

// The reply half of a page call. Its GObjects belong to the loop thread, so they are released there, after
// the answer.
struct ReplyChannel {
  ScriptMessageReplyPtr reply;
  GObjectPtr<JSCContext> js;
};

// One pending page call. The last copy of the Reply dropping it unanswered answers with an error rather than
// leave the page's promise hanging.
class PendingReply {
 public:
  PendingReply(Application::Impl* app, const Window& w, std::shared_ptr<ReplyChannel> channel)
      : app_(app), label_(w.label), window_id_(w.id), channel_(std::move(channel)) {}
  ~PendingReply() {
    if (!answered_.exchange(true)) finish(error_envelope(kNoAnswer));
  }

  void answer(const Answer& result) {
    if (answered_.exchange(true)) return;
    finish(answer_envelope(result));
  }

 private:
  void finish(std::string envelope) {
    post_to_loop([app = app_, label = label_, id = window_id_, channel = std::move(channel_),
                  envelope = std::move(envelope)] {
      // A page that went away takes the promise with it; the reply is only released.
      if (app->find(label, id) == nullptr) return;
      GObjectPtr<JSCValue> value(jsc_value_new_string(channel->js.get(), envelope.c_str()));
      webkit_script_message_reply_return_value(channel->reply.get(), value.get());
    });
  }

  Application::Impl* app_;
  std::string label_;
  std::uint64_t window_id_;
  std::shared_ptr<ReplyChannel> channel_;
  std::atomic<bool> answered_{false};
};

void reply_now(WebKitScriptMessageReply* reply, JSCValue* message, const std::string& envelope) {
  GObjectPtr<JSCValue> value(jsc_value_new_string(jsc_value_get_context(message), envelope.c_str()));
  webkit_script_message_reply_return_value(reply, value.get());
}

int scale_of(const Window& w) { return std::max(1, gtk_widget_get_scale_factor(w.window)); }

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

void Application::Impl::deliver(Window& w, std::string detail) {
  const auto queued = w.events.push(std::move(detail));
  if (queued.started_dropping) {
    spdlog::warn("window {}: its page is not ready; dropping its oldest queued events", w.label);
  }
  if (queued.schedule_flush) schedule_flush(w);
}

void Application::Impl::schedule_flush(Window& w) {
  post_to_loop([this, label = w.label, id = w.id] {
    Window* win = find(label, id);
    if (win == nullptr) return;
    if (auto script = win->events.take_delivery_script()) {
      webkit_web_view_evaluate_javascript(win->view, script->c_str(), static_cast<gssize>(script->size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    }
  });
}

nlohmann::ordered_json Application::Impl::apply(Window& w, const WindowOperation& operation) {
  const int scale = scale_of(w);
  GtkWindow* window = GTK_WINDOW(w.window);
  return std::visit(
      Overloaded{
          [&](const window_op::SetTitle& op) -> nlohmann::ordered_json {
            gtk_window_set_title(window, op.title.c_str());
            return nullptr;
          },
          [&](const window_op::Title&) -> nlohmann::ordered_json {
            const char* title = gtk_window_get_title(window);
            return title != nullptr ? title : "";
          },
          [&](const window_op::SetSize& op) -> nlohmann::ordered_json {
            gtk_window_resize(window, std::max(1, op.width / scale), std::max(1, op.height / scale));
            return nullptr;
          },
          [&](const window_op::InnerSize&) -> nlohmann::ordered_json {
            return {{"width", gtk_widget_get_allocated_width(GTK_WIDGET(w.view)) * scale},
                    {"height", gtk_widget_get_allocated_height(GTK_WIDGET(w.view)) * scale}};
          },
          [&](const window_op::SetPosition& op) -> nlohmann::ordered_json {
            gtk_window_move(window, op.x / scale, op.y / scale);
            return nullptr;
          },
          [&](const window_op::OuterPosition&) -> nlohmann::ordered_json {
            int x = 0, y = 0;
            gtk_window_get_position(window, &x, &y);
            return {{"x", x * scale}, {"y", y * scale}};
          },
          [&](const window_op::SetAlwaysOnTop& op) -> nlohmann::ordered_json {
            gtk_window_set_keep_above(window, op.on ? TRUE : FALSE);
            return nullptr;
          },
          [&](const window_op::ScaleFactor&) -> nlohmann::ordered_json { return scale; },
      },
      operation);
}

void Application::Impl::on_message(Window& w, JSCValue* value, WebKitScriptMessageReply* reply) {
  GCharPtr text(jsc_value_to_json(value, 0));
  const nlohmann::json message = text ? nlohmann::json::parse(text.get(), nullptr, false) : nlohmann::json();
  // Only our page's top frame holds the key, and only a view still showing our origin may call: anything else
  // that reached the view could otherwise trade.
  if (!carries_channel_key(message, key) || !is_our_uri(webkit_web_view_get_uri(w.view))) {
    spdlog::warn("window {}: refused a message from outside the application's page", w.label);
    reply_now(reply, value, error_envelope("refused: not the application's page"));
    return;
  }
  auto page_message = read_page_message(message);
  std::visit(Overloaded{
                 [&](InvokeMessage& invoke) {
                   auto channel = std::make_shared<ReplyChannel>(
                       ReplyChannel{ScriptMessageReplyPtr(webkit_script_message_reply_ref(reply)),
                                    GObjectPtr<JSCContext>(JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))))});
                   auto pending = std::make_shared<PendingReply>(this, w, std::move(channel));
                   handler(Call{std::move(invoke.command), std::move(invoke.args), w.label},
                           [pending](Answer answer) { pending->answer(answer); });
                 },
                 [&](ReadyMessage&) {
                   reply_now(reply, value, ok_envelope(nullptr));
                   if (w.events.set_ready()) schedule_flush(w);
                 },
                 [&](WindowMessage& window) {
                   auto operation = read_window_operation(window.message, w.label, options.window_operation_labels);
                   reply_now(reply, value,
                             operation ? ok_envelope(apply(w, *operation)) : error_envelope(operation.error()));
                 },
                 [&](BadMessage& bad) { reply_now(reply, value, error_envelope(bad.error)); },
             },
             page_message);
}

namespace {

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<Application::Impl*>(data);
  serve_scheme_request(request, *app->options.assets, app->options.content_security_policy);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // Links, dropped files and scripts may not take the view to another page: it holds the command channel.
    if (!is_our_uri(uri)) {
      spdlog::warn("window {}: blocked navigation to {}", w->label, uri != nullptr ? uri : "(none)");
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

gboolean on_message_received(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data) {
  auto* w = static_cast<Window*>(data);
  w->app->on_message(*w, value, reply);
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // A new document has not subscribed yet: hold its events until it says so.
  if (event == WEBKIT_LOAD_STARTED) static_cast<Window*>(data)->events.set_not_ready();
}

gboolean on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* w = static_cast<Window*>(data);
  w->events.set_not_ready();
  const auto now = std::chrono::steady_clock::now();
  spdlog::error("window {}: its web process ended ({})", w->label,
                reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit" : "crashed");
  // A blank window is of no use to a trader; reload, but not in a loop.
  if (now - w->last_crash > std::chrono::seconds(10)) {
    w->last_crash = now;
    webkit_web_view_reload(view);
  }
  return FALSE;
}

CloseDecision ask_close(Window& w) { return w.on_close ? w.on_close() : CloseDecision::close; }

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  return ask_close(*static_cast<Window*>(data)) == CloseDecision::keep ? TRUE : FALSE;
}

void on_view_close(WebKitWebView*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  // Script and automation close through the view; it must go with its window (WebDriver waits for that).
  if (ask_close(*w) == CloseDecision::close) gtk_widget_destroy(w->window);
}

void on_window_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  g_signal_handlers_disconnect_by_data(w->view, w);
  g_signal_handlers_disconnect_by_data(w->content.get(), w);
  g_signal_handlers_disconnect_by_data(w->window, w);
  w->app->windows.erase(w->label);  // releases the window's content manager
}

void notify_geometry(Window& w) {
  int x = 0, y = 0;
  gtk_window_get_position(GTK_WINDOW(w.window), &x, &y);
  const int scale = scale_of(w);
  const int width = gtk_widget_get_allocated_width(GTK_WIDGET(w.view)) * scale;
  const int height = gtk_widget_get_allocated_height(GTK_WIDGET(w.view)) * scale;
  x *= scale;
  y *= scale;
  // Window notifications are for that window's page alone.
  if (width != w.last_width || height != w.last_height) {
    w.last_width = width;
    w.last_height = height;
    w.app->deliver(w, script_json(nlohmann::ordered_json{{"event", "orvane://resize"}, {"target", w.label},
                                                         {"payload", {{"width", width}, {"height", height}}}}));
  }
  if (x != w.last_x || y != w.last_y) {
    w.last_x = x;
    w.last_y = y;
    w.app->deliver(w, script_json(nlohmann::ordered_json{
                          {"event", "orvane://move"}, {"target", w.label}, {"payload", {{"x", x}, {"y", y}}}}));
  }
}

gboolean on_configure(GtkWidget*, GdkEvent*, gpointer data) {
  notify_geometry(*static_cast<Window*>(data));
  return FALSE;
}

// Sizes are read from the view's allocation, which is final only here, after the window's configure event.
void on_size_allocate(GtkWidget*, GdkRectangle*, gpointer data) { notify_geometry(*static_cast<Window*>(data)); }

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

runtime::Result<std::unique_ptr<Application>, std::string> Application::create(ApplicationOptions options,
                                                                                CommandHandler handler) {
  if (options.assets == nullptr) return runtime::unexpected(std::string("no embedded front end"));
  if (!gtk_init_check(nullptr, nullptr)) {
    return runtime::unexpected(std::string("cannot open the display (is DISPLAY set?)"));
  }
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->handler = std::move(handler);
  impl->page_script = page_script(impl->key);

  std::error_code ec;
  std::filesystem::create_directories(impl->options.data_dir, ec);
  std::filesystem::create_directories(impl->options.cache_dir, ec);
  GObjectPtr<WebKitWebsiteDataManager> data(webkit_website_data_manager_new(
      "base-data-directory", impl->options.data_dir.c_str(), "base-cache-directory",
      impl->options.cache_dir.c_str(), nullptr));
  impl->context.reset(webkit_web_context_new_with_website_data_manager(data.get()));

  const std::string scheme(kOrigin.substr(0, kOrigin.find(':')));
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
  auto w = std::make_unique<Window>(impl_.get(), window_spec.label, impl_->next_id++, impl_->options.event_queue_limit);

  w->content.reset(webkit_user_content_manager_new());
  {
    const std::string allowed = std::string(kOrigin) + "/*";
    const char* allow_list[] = {allowed.c_str(), nullptr};
    UserScriptPtr script(webkit_user_script_new(impl_->page_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr));
    webkit_user_content_manager_add_script(w->content.get(), script.get());
  }
  webkit_user_content_manager_register_script_message_handler_with_reply(w->content.get(), kMessageHandler, nullptr);
  g_signal_connect(w->content.get(), (std::string("script-message-with-reply-received::") + kMessageHandler).c_str(),
                   G_CALLBACK(on_message_received), w.get());

  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->context.get(), "settings",
                                         impl_->settings.get(), "user-content-manager", w->content.get(),
                                         "is-controlled-by-automation", impl_->options.automation ? TRUE : FALSE,
                                         nullptr));
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w.get());
  g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w.get());
  g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), w.get());
  g_signal_connect(w->view, "close", G_CALLBACK(on_view_close), w.get());
  g_signal_connect(w->view, "size-allocate", G_CALLBACK(on_size_allocate), w.get());

  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(w->window);
  gtk_window_set_title(window, window_spec.title.c_str());
  gtk_window_set_default_size(window, window_spec.width, window_spec.height);
  gtk_window_set_resizable(window, window_spec.resizable ? TRUE : FALSE);
  gtk_window_set_keep_above(window, window_spec.always_on_top ? TRUE : FALSE);
  // The minimum is the page's: a size request on the view keeps the user from shrinking the window past it.
  gtk_widget_set_size_request(GTK_WIDGET(w->view), window_spec.min_width > 0 ? window_spec.min_width : -1,
                              window_spec.min_height > 0 ? window_spec.min_height : -1);
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete_event), w.get());
  g_signal_connect(w->window, "destroy", G_CALLBACK(on_window_destroy), w.get());
  g_signal_connect(w->window, "configure-event", G_CALLBACK(on_configure), w.get());

  std::string page = window_spec.page;
  while (!page.empty() && page.front() == '/') page.erase(page.begin());
  const std::string uri = std::string(kOrigin) + "/" + page;
  webkit_web_view_load_uri(w->view, uri.c_str());
  gtk_widget_show_all(w->window);
  gtk_window_present(window);

  if (impl_->first_label.empty()) impl_->first_label = window_spec.label;
  impl_->windows.emplace(window_spec.label, std::move(w));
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

OpResult Application::on_close_requested(std::string_view label, CloseRequestHandler handler) {
  if (auto on = on_loop_thread(*impl_, "on_close_requested"); !on) return on;
  Window* w = impl_->find(label);
  if (w == nullptr) return no_window(label);
  w->on_close = std::move(handler);
  return {};
}

void Application::hide_all_windows() {
  for (auto& [label, w] : impl_->windows) gtk_widget_hide(w->window);
}

void Application::destroy_all_windows() {
  std::vector<GtkWidget*> windows;
  for (auto& [label, w] : impl_->windows) windows.push_back(w->window);
  for (GtkWidget* window : windows) gtk_widget_destroy(window);  // each destroy erases its entry
}

void Application::emit(std::string_view event, nlohmann::ordered_json payload, std::string_view target) {
  // Serialised by the caller's thread; the loop thread only queues and hands over text.
  std::string detail =
      script_json(nlohmann::ordered_json{{"event", event}, {"target", target}, {"payload", std::move(payload)}});
  post_to_loop([impl = impl_.get(), detail = std::move(detail)] {
    for (auto& [label, w] : impl->windows) impl->deliver(*w, detail);
  });
}

OpResult Application::emit_json(std::string_view event, std::string payload_json, std::string_view target) {
  // accept() also refuses invalid UTF-8; what passes is safe to splice into the delivery script.
  if (!nlohmann::json::accept(payload_json)) {
    return runtime::unexpected("event " + std::string(event) + ": the payload is not one JSON value");
  }
  std::string detail = script_json(nlohmann::ordered_json{{"event", event}, {"target", target}});
  detail.pop_back();  // the closing brace: the payload goes in as it came
  detail += ",\"payload\":";
  detail += payload_json;
  detail += '}';
  post_to_loop([impl = impl_.get(), detail = std::move(detail)] {
    for (auto& [label, w] : impl->windows) impl->deliver(*w, detail);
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

void Application::exit(int code) {
  if (impl_->exiting.exchange(true)) return;
  post_to_loop([this, code] {
    // The windows go at once; the hooks run behind them, the event loop still answering what they post.
    hide_all_windows();
    std::thread([this, code] {
      (void)impl_->exit_hooks.run(impl_->options.exit_time_limit);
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

void Application::quit(int code) {
  impl_->exit_code = code;
  post_to_loop([] { gtk_main_quit(); });
}

}  // namespace orvane::platform::webview
