#include "platform/webview/application.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <deque>
#include <map>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "webview/page_script.hpp"

namespace orvane::platform::webview {
namespace {

constexpr const char* kMessageHandler = "orvane";
constexpr const char* kEventName = "orvane-ipc";

template <class T>
struct GObjectDeleter {
  void operator()(T* p) const { g_object_unref(p); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter<T>>;

struct GFreeDeleter {
  void operator()(void* p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<char, GFreeDeleter>;

template <class Json = nlohmann::json>
std::string dump(const Json& value) {
  // ensure_ascii: the text goes into a script, where U+2028 and invalid UTF-8 would otherwise bite.
  return value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

std::string random_key() {
  std::random_device device;
  std::string key;
  for (int i = 0; i < 4; ++i) key += fmt::format("{:08x}", device());
  return key;
}

// nlohmann's value() throws on a field of another type; a page's message must never take the loop down.
std::string text_field(const nlohmann::json& message, const char* name) {
  const auto it = message.find(name);
  return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool is_our_uri(const char* uri) {
  if (uri == nullptr) return false;
  std::string_view u(uri);
  return u.starts_with(kOrigin) && (u.size() == kOrigin.size() || u[kOrigin.size()] == '/');
}

}  // namespace

struct Window {
  Application::Impl* app = nullptr;
  std::string label;
  std::uint64_t id = 0;  // tells a window from a later one with the same label
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::function<CloseDecision()> on_close;
  bool ready = false;
  bool flush_posted = false;
  std::deque<std::string> outbox;  // event details as JSON
  bool dropped_warned = false;
  int last_width = -1, last_height = -1, last_x = INT32_MIN, last_y = INT32_MIN;
  std::chrono::steady_clock::time_point last_crash{};
};

struct Application::Impl {
  ApplicationOptions options;
  CommandHandler handler;
  std::string key = random_key();
  std::string page_script;
  WebKitWebContext* context = nullptr;
  WebKitSettings* settings = nullptr;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows;
  std::uint64_t next_id = 1;
  bool automation_view_handed = false;
  std::string first_label;
  std::function<void(int)> on_signal;
  std::atomic<int> exit_code{0};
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
  void flush(Window& w);
  void on_message(Window& w, JSCValue* value, WebKitScriptMessageReply* reply);
  nlohmann::ordered_json window_operation(Window& w, const nlohmann::json& message, std::string& error);
};

namespace {

// Everything posted to the loop goes through here, so posting never runs the work inside the caller.
void post_to_loop(std::function<void()> fn) {
  auto* boxed = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// One pending page call. Its reply and JS context are GObjects, so only the loop thread touches them; the last
// copy of the Reply dropping it unanswered answers with an error rather than leave the page's promise hanging.
struct PendingReply {
  Application::Impl* app;
  std::string label;
  std::uint64_t window_id;
  WebKitScriptMessageReply* reply;
  JSCContext* js;
  std::atomic<bool> answered{false};

  PendingReply(Application::Impl* app, std::string label, std::uint64_t window_id, WebKitScriptMessageReply* reply,
               JSCContext* js)
      : app(app), label(std::move(label)), window_id(window_id), reply(reply), js(js) {}

  static void finish(Application::Impl* app, std::string label, std::uint64_t id, WebKitScriptMessageReply* reply,
                     JSCContext* js, std::string envelope) {
    post_to_loop([=] {
      // A page that went away takes the promise with it; the reply is only released.
      if (app->find(label, id) != nullptr) {
        GObjectPtr<JSCValue> value(jsc_value_new_string(js, envelope.c_str()));
        webkit_script_message_reply_return_value(reply, value.get());
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
  }
  void answer(Answer result) {
    if (answered.exchange(true)) return;
    // Spliced as text: the value keeps the key order it was built with.
    std::string envelope = result ? "{\"ok\":true,\"value\":" + dump(result.value()) + "}"
                                  : dump(nlohmann::json{{"ok", false}, {"error", std::move(result).error()}});
    finish(app, label, window_id, reply, js, std::move(envelope));
  }
  ~PendingReply() {
    if (!answered.load()) {
      answered = true;
      finish(app, label, window_id, reply, js,
             dump(nlohmann::json{{"ok", false}, {"error", "The command ended without an answer"}}));
    }
  }
};

void reply_now(WebKitScriptMessageReply* reply, JSCValue* message, const nlohmann::ordered_json& envelope) {
  GObjectPtr<JSCValue> value(jsc_value_new_string(jsc_value_get_context(message), dump(envelope).c_str()));
  webkit_script_message_reply_return_value(reply, value.get());
}

int scale_of(const Window& w) { return std::max(1, gtk_widget_get_scale_factor(w.window)); }

}  // namespace

void Application::Impl::deliver(Window& w, std::string detail) {
  w.outbox.push_back(std::move(detail));
  if (w.outbox.size() > options.event_queue_limit) {
    w.outbox.pop_front();
    if (!w.dropped_warned) {
      spdlog::warn("window {}: its page is not ready; dropping its oldest queued events", w.label);
      w.dropped_warned = true;
    }
  }
  if (w.ready && !w.flush_posted) {
    w.flush_posted = true;
    post_to_loop([this, label = w.label, id = w.id] {
      if (Window* win = find(label, id)) flush(*win);
    });
  }
}

void Application::Impl::flush(Window& w) {
  w.flush_posted = false;
  if (!w.ready || w.outbox.empty()) return;
  // One script per batch: a burst of trades costs one evaluation, and a listener that throws stops no other.
  std::string script = "(function(e){for(const d of e)window.dispatchEvent(new CustomEvent(\"";
  script += kEventName;
  script += "\",{detail:d}));})([";
  bool first = true;
  for (std::string& detail : w.outbox) {
    if (!first) script += ',';
    script += detail;
    first = false;
  }
  script += "]);";
  w.outbox.clear();
  w.dropped_warned = false;
  webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

nlohmann::ordered_json Application::Impl::window_operation(Window& w, const nlohmann::json& message, std::string& error) {
  const bool granted = std::find(options.window_operation_labels.begin(), options.window_operation_labels.end(),
                                 w.label) != options.window_operation_labels.end();
  const std::string op = text_field(message, "op");
  if (!granted) {
    error = "window " + w.label + " is not allowed " + op;
    return nullptr;
  }
  const int scale = scale_of(w);
  auto number = [&](const char* name, int& out) {
    const auto it = message.find(name);
    if (it == message.end() || !it->is_number()) {
      error = "window." + op + ": " + name + " must be a number";
      return false;
    }
    // Far beyond any screen, and within int.
    out = static_cast<int>(std::clamp(it->get<double>(), -1e6, 1e6));
    return true;
  };
  GtkWindow* window = GTK_WINDOW(w.window);
  if (op == "set_title") {
    const auto it = message.find("title");
    if (it == message.end() || !it->is_string()) {
      error = "window.set_title: title must be a text";
      return nullptr;
    }
    gtk_window_set_title(window, it->get<std::string>().c_str());
    return nullptr;
  }
  if (op == "set_size") {
    int width = 0, height = 0;
    if (!number("width", width) || !number("height", height)) return nullptr;
    if (width <= 0 || height <= 0) {
      error = "window.set_size: width and height must be above 0";
      return nullptr;
    }
    gtk_window_resize(window, std::max(1, width / scale), std::max(1, height / scale));
    return nullptr;
  }
  if (op == "set_position") {
    int x = 0, y = 0;
    if (!number("x", x) || !number("y", y)) return nullptr;
    gtk_window_move(window, x / scale, y / scale);
    return nullptr;
  }
  if (op == "inner_size") {
    return {{"width", gtk_widget_get_allocated_width(GTK_WIDGET(w.view)) * scale},
            {"height", gtk_widget_get_allocated_height(GTK_WIDGET(w.view)) * scale}};
  }
  if (op == "outer_position") {
    int x = 0, y = 0;
    gtk_window_get_position(window, &x, &y);
    return {{"x", x * scale}, {"y", y * scale}};
  }
  if (op == "scale_factor") return scale;
  if (op == "title") {
    const char* title = gtk_window_get_title(window);
    return title != nullptr ? title : "";
  }
  if (op == "set_always_on_top") {
    const auto it = message.find("on");
    if (it == message.end() || !it->is_boolean()) {
      error = "window.set_always_on_top: on must be a boolean";
      return nullptr;
    }
    gtk_window_set_keep_above(window, it->get<bool>());
    return nullptr;
  }
  error = "unknown window operation: " + op;
  return nullptr;
}

void Application::Impl::on_message(Window& w, JSCValue* value, WebKitScriptMessageReply* reply) {
  GCharPtr text(jsc_value_to_json(value, 0));
  nlohmann::json message = text ? nlohmann::json::parse(text.get(), nullptr, false) : nlohmann::json();
  // Only our page's top frame holds the key, and only a view still showing our origin may call: anything else
  // that reached the view could otherwise trade.
  const auto key_it = message.is_object() ? message.find("key") : message.end();
  if (key_it == message.end() || !key_it->is_string() || key_it->get<std::string>() != key ||
      !is_our_uri(webkit_web_view_get_uri(w.view))) {
    spdlog::warn("window {}: refused a message from outside the application's page", w.label);
    reply_now(reply, value, {{"ok", false}, {"error", "refused: not the application's page"}});
    return;
  }
  const std::string kind = text_field(message, "kind");
  if (kind == "invoke") {
    const auto cmd = message.find("cmd");
    if (cmd == message.end() || !cmd->is_string()) {
      reply_now(reply, value, {{"ok", false}, {"error", "invoke: cmd must be a text"}});
      return;
    }
    nlohmann::json args = message.contains("args") ? message["args"] : nlohmann::json::object();
    if (args.is_null()) args = nlohmann::json::object();
    webkit_script_message_reply_ref(reply);
    auto pending = std::make_shared<PendingReply>(this, w.label, w.id, reply,
                                                  JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))));
    Call call{cmd->get<std::string>(), std::move(args), w.label};
    handler(std::move(call), [pending](Answer answer) { pending->answer(std::move(answer)); });
    return;
  }
  if (kind == "ready") {
    w.ready = true;
    reply_now(reply, value, {{"ok", true}, {"value", nullptr}});
    if (!w.outbox.empty() && !w.flush_posted) {
      w.flush_posted = true;
      post_to_loop([this, label = w.label, id = w.id] {
        if (Window* win = find(label, id)) flush(*win);
      });
    }
    return;
  }
  if (kind == "window") {
    std::string error;
    nlohmann::ordered_json result = window_operation(w, message, error);
    reply_now(reply, value,
              error.empty() ? nlohmann::ordered_json{{"ok", true}, {"value", result}}
                            : nlohmann::ordered_json{{"ok", false}, {"error", error}});
    return;
  }
  reply_now(reply, value, {{"ok", false}, {"error", "unknown message kind: " + kind}});
}

namespace {

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<Application::Impl*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!is_our_uri(uri)) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such origin: %s", uri);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto served = serve_asset(*app->options.assets, webkit_uri_scheme_request_get_path(request),
                            app->options.content_security_policy);
  if (!served) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s", served.error().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const auto length = static_cast<gint64>(served->body.size());
  GBytes* bytes = g_bytes_new(served->body.data(), served->body.size());
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
  GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), length));
  const std::string content_type(served->content_type);
  webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
  webkit_uri_scheme_response_set_content_type(response.get(), content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The page's fetch sees a Content-Type only when it is in the headers too.
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  if (!served->content_security_policy.empty()) {
    soup_message_headers_append(headers, "Content-Security-Policy", served->content_security_policy.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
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
  if (event == WEBKIT_LOAD_STARTED) static_cast<Window*>(data)->ready = false;
}

gboolean on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* w = static_cast<Window*>(data);
  w->ready = false;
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
  Application::Impl* app = w->app;
  g_signal_handlers_disconnect_by_data(w->view, w);
  g_signal_handlers_disconnect_by_data(w->content, w);
  g_signal_handlers_disconnect_by_data(w->window, w);
  g_object_unref(w->content);
  app->windows.erase(w->label);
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
    w.app->deliver(w, dump(nlohmann::ordered_json{{"event", "orvane://resize"}, {"target", w.label},
                                                  {"payload", {{"width", width}, {"height", height}}}}));
  }
  if (x != w.last_x || y != w.last_y) {
    w.last_x = x;
    w.last_y = y;
    w.app->deliver(w, dump(nlohmann::ordered_json{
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
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, app->options.application_name.c_str());
  webkit_application_info_set_version(info, static_cast<guint64>(app->options.application_version[0]),
                                      static_cast<guint64>(app->options.application_version[1]),
                                      static_cast<guint64>(app->options.application_version[2]));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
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
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", impl->options.data_dir.c_str(), "base-cache-directory",
      impl->options.cache_dir.c_str(), nullptr);
  impl->context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);

  const std::string scheme(kOrigin.substr(0, kOrigin.find(':')));
  webkit_web_context_register_uri_scheme(impl->context, scheme.c_str(), on_scheme_request, impl.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  if (impl->options.automation) {
    webkit_web_context_set_automation_allowed(impl->context, TRUE);
    g_signal_connect(impl->context, "automation-started", G_CALLBACK(on_automation_started), impl.get());
  }

  impl->settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(impl->settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(impl->settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(impl->settings, FALSE);
  return std::unique_ptr<Application>(new Application(std::move(impl)));
}

Application::Application(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Application::~Application() {
  destroy_all_windows();
  g_clear_object(&impl_->settings);
  g_clear_object(&impl_->context);
}

namespace {
// GTK is not thread-safe: a window call from another thread is a caller's bug, refused rather than a crash.
OpResult on_loop_thread(const Application::Impl& impl, std::string_view op) {
  if (std::this_thread::get_id() == impl.loop_thread) return {};
  return runtime::unexpected(std::string(op) + " must be called on the event-loop thread");
}
}  // namespace

OpResult Application::create_window(const WindowSpec& window_spec) {
  if (auto on = on_loop_thread(*impl_, "create_window"); !on) return on;
  if (impl_->find(window_spec.label) != nullptr) return runtime::unexpected("a window labelled " + window_spec.label + " exists");
  auto w = std::make_unique<Window>();
  w->app = impl_.get();
  w->label = window_spec.label;
  w->id = impl_->next_id++;

  w->content = webkit_user_content_manager_new();
  WebKitUserScript* script = nullptr;
  {
    const std::string allowed = std::string(kOrigin) + "/*";
    const char* allow_list[] = {allowed.c_str(), nullptr};
    script = webkit_user_script_new(impl_->page_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  }
  webkit_user_content_manager_add_script(w->content, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(w->content, kMessageHandler, nullptr);
  g_signal_connect(w->content, (std::string("script-message-with-reply-received::") + kMessageHandler).c_str(),
                   G_CALLBACK(on_message_received), w.get());

  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->context, "settings",
                                         impl_->settings, "user-content-manager", w->content,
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

OpResult Application::set_close_handler(std::string_view label, std::function<CloseDecision()> handler) {
  if (auto on = on_loop_thread(*impl_, "set_close_handler"); !on) return on;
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

void Application::emit(std::string_view event, const nlohmann::ordered_json& payload, std::string_view target) {
  // Serialised by the caller's thread; the loop thread only queues and hands over text.
  std::string detail = dump(nlohmann::ordered_json{{"event", event}, {"target", target}, {"payload", payload}});
  post_to_loop([impl = impl_.get(), detail = std::move(detail)] {
    for (auto& [label, w] : impl->windows) impl->deliver(*w, detail);
  });
}

OpResult Application::emit_json(std::string_view event, std::string payload_json, std::string_view target) {
  // accept() also refuses invalid UTF-8; what passes is safe to splice into the delivery script.
  if (!nlohmann::json::accept(payload_json)) {
    return runtime::unexpected("event " + std::string(event) + ": the payload is not one JSON value");
  }
  std::string detail = dump(nlohmann::ordered_json{{"event", event}, {"target", target}});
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
  impl_->on_signal = std::move(handler);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    g_unix_signal_add_full(
        G_PRIORITY_HIGH, signal,
        [](gpointer data) -> gboolean {
          auto* pair = static_cast<std::pair<Impl*, int>*>(data);
          if (pair->first->on_signal) pair->first->on_signal(pair->second);
          return G_SOURCE_CONTINUE;
        },
        new std::pair<Impl*, int>(impl_.get(), signal),
        [](gpointer data) { delete static_cast<std::pair<Impl*, int>*>(data); });
  }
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
