// One window over GTK and WebKit: its making, its signals, its events and the operations its page asks of it.
#include <algorithm>
#include <climits>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "application_impl.gtk.hpp"
#include "call_request.gtk.hpp"
#include "main_loop.gtk.hpp"
#include "origin.hpp"
#include "reply_envelope.hpp"
#include "script_json.hpp"

namespace orvane::platform::webview {
namespace {

// open_window adds both names to the replacing set, so while a page is not taking events a long
// drag leaves one resize and one move waiting instead of a long run of them.
constexpr std::string_view kResizeEvent = "orvane://resize";
constexpr std::string_view kMoveEvent = "orvane://move";

// GTK measures in logical pixels and the page in physical ones; this is the number of physical
// pixels to a logical one. The floor of 1 keeps the divisions in apply from dividing by zero.
int scale_of(const Window& w) { return std::max(1, gtk_widget_get_scale_factor(w.window)); }

// Which events a page never received, so that a panel missing updates can be told from one never sent them.
void report_losses(Window& w) {
  // Taking the losses also clears them, so a later call reports only what was dropped since this
  // one.
  const auto losses = w.events.take_losses();
  if (losses.empty()) return;
  std::string names;
  std::size_t total = 0;
  for (const auto& [event, count] : losses) {
    if (!names.empty()) names += ", ";
    // One lost "s" and two lost "t" give the text "s" x1, "t" x2 and a total of 3.
    names += fmt::format("\"{}\" x{}", event, count);
    total += count;
  }
  spdlog::warn("window {}: {} events were dropped before its page was ready: {}", w.label, total, names);
}

}  // namespace

// Queues the event whatever state the page is in and lets the queue say whether a flush is needed.
// While the page is not ready, or a flush is already scheduled, nothing more is posted to the
// loop.
void Application::Impl::deliver(Window& w, std::string_view event, std::string_view target, std::string detail) {
  const auto queued = w.events.push(event, target, std::move(detail));
  // first_dropped is set for the first loss after a delivery and not for those that follow, so a
  // page that stays away does not fill the log; report_losses gives the counts later.
  if (queued.first_dropped) {
    spdlog::warn("window {}: its page is not ready and {} events wait; dropping the oldest, first a \"{}\"", w.label,
                 options.event_queue_limit, *queued.first_dropped);
  }
  if (queued.schedule_flush) schedule_flush(w);
}

void Application::Impl::schedule_flush(Window& w) {
  // The window may be destroyed before the loop runs this, so the closure holds its label and id
  // instead of a reference. The id tells it from a later window opened under the same label.
  post_to_loop([this, label = w.label, id = w.id] {
    if (Window* win = find(label, id)) flush(*win);
  });
}

void Application::Impl::flush(Window& w) {
  // Events go to the page as the answer to its own request for them: a script evaluated into the page would
  // have its result handed back to us through a script context the engine makes and tears down in our process.
  if (!w.events_request) {
    // The page has no request open, so the events stay queued and the flush counts as no longer
    // scheduled. Without this the queue would go on waiting for a flush that has already run, and
    // later events would not schedule another.
    w.events.flush_deferred();
    return;
  }
  // No batch comes back while the page is not ready or nothing waits; the request then stays held
  // for a later flush.
  if (auto batch = w.events.take_batch()) {
    report_losses(w);
    // The request leaves the window before it is answered, so it gets one answer, and events that
    // come afterwards wait until the page asks again.
    const auto request = std::move(w.events_request);
    answer_call(request.get(), ok_envelope_text(*batch));
  }
}

// Returns the value the page gets: null from the setters, the measured value from the others.
// Pixels are divided by the scale on the way in and multiplied by it on the way out. An
// alternative added to WindowOperation needs a handler here, or the visit does not compile.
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
            // GTK returns null for a window without a title, and a JSON string cannot be made from
            // a null pointer.
            const char* title = gtk_window_get_title(window);
            return title != nullptr ? title : "";
          },
          [&](const window_op::SetSize& op) -> nlohmann::ordered_json {
            // The division drops the remainder: at scale 2 a width of 801 asks for 400 logical
            // pixels, which is 800 physical ones. A width of 1 would become 0, which
            // gtk_window_resize does not accept, hence the floor of 1.
            gtk_window_resize(window, std::max(1, op.width / scale), std::max(1, op.height / scale));
            return nullptr;
          },
          [&](const window_op::InnerSize&) -> nlohmann::ordered_json {
            return {{"width", gtk_widget_get_allocated_width(GTK_WIDGET(w.view)) * scale},
                    {"height", gtk_widget_get_allocated_height(GTK_WIDGET(w.view)) * scale}};
          },
          [&](const window_op::SetPosition& op) -> nlohmann::ordered_json {
            // There is no floor here, since a position may be negative on a screen left of or
            // above the main one; -101 at scale 2 becomes -50.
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

namespace {

// TRUE tells WebKit that the decision has been made here; FALSE leaves it to WebKit's default
// handling, which is how our own pages and the remaining decision types go through.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // A request for a new window is refused whatever its address, so the page cannot open a view
    // that lacks the handlers open_window connects.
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

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // A new document has not subscribed yet: hold its events until it says so.
  if (event == WEBKIT_LOAD_STARTED) {
    auto* w = static_cast<Window*>(data);
    w->events.set_not_ready();
    // The held request came from the document being replaced. Answering it would take a batch out
    // of the queue that the new document could not see.
    w->events_request.reset();
  }
}

gboolean on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* w = static_cast<Window*>(data);
  w->events.set_not_ready();
  w->events_request.reset();
  // A steady clock, so that a change of the system time cannot shorten or stretch the wait between
  // reloads.
  const auto now = std::chrono::steady_clock::now();
  spdlog::error("window {}: its web process ended ({})", w->label,
                reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit" : "crashed");
  // A blank window is of no use to a trader; reload, but not in a loop.
  if (now - w->last_crash > std::chrono::seconds(10)) {
    // The time is noted only when a reload follows. A page reloaded at 0 s that dies again at 4 s
    // is left as it is, because 4 is not above 10; one that dies at 30 s is reloaded.
    w->last_crash = now;
    webkit_web_view_reload(view);
  }
  return FALSE;
}

CloseDecision ask_close(Window& w) { return w.on_close ? w.on_close() : CloseDecision::close; }

// TRUE stops GTK from going on to destroy the window; FALSE lets it, and on_window_destroy then
// does the cleaning up.
gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  return ask_close(*static_cast<Window*>(data)) == CloseDecision::keep ? TRUE : FALSE;
}

void on_view_close(WebKitWebView*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  // Script and automation close through the view; it must go with its window (WebDriver waits for that).
  if (ask_close(*w) == CloseDecision::close) gtk_widget_destroy(w->window);
}

// Closing by the user and closing by script both end here. The order matters: the handlers go
// first, as they hold the raw pointer, then the losses are read from the window, and the erase
// comes last because the window must not be used after it.
void on_window_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  g_signal_handlers_disconnect_by_data(w->view, w);
  g_signal_handlers_disconnect_by_data(w->content.get(), w);
  g_signal_handlers_disconnect_by_data(w->window, w);
  report_losses(*w);
  w->app->windows.erase(w->label);  // releases the window's content manager
}

// Runs on both configure-event and size-allocate, so many calls find nothing new; comparing with
// the last values sent keeps those from the page. Size and position are compared apart: a window
// moved from x 10 to x 20 at scale 2 sends one move event with x 40 and no resize.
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
    w.app->deliver(
        w, kResizeEvent, w.label,
        script_json(nlohmann::ordered_json{
            {"event", kResizeEvent}, {"target", w.label}, {"payload", {{"width", width}, {"height", height}}}}));
  }
  if (x != w.last_x || y != w.last_y) {
    w.last_x = x;
    w.last_y = y;
    w.app->deliver(w, kMoveEvent, w.label,
                   script_json(nlohmann::ordered_json{
                       {"event", kMoveEvent}, {"target", w.label}, {"payload", {{"x", x}, {"y", y}}}}));
  }
}

// FALSE lets GTK's own configure handling run as well, which it needs to lay out the window at its
// new size.
gboolean on_configure(GtkWidget*, GdkEvent*, gpointer data) {
  notify_geometry(*static_cast<Window*>(data));
  return FALSE;
}

// Sizes are read from the view's allocation, which is final only here, after the window's configure event.
void on_size_allocate(GtkWidget*, GdkRectangle*, gpointer data) { notify_geometry(*static_cast<Window*>(data)); }

}  // namespace

// The signal handlers get the Window's raw address, so the object must stay where it is until
// on_window_destroy disconnects them; handing the unique_ptr on does not move it.
std::unique_ptr<Window> open_window(Application::Impl& app, const WindowSpec& window_spec) {
  std::set<std::string, std::less<>> replacing(app.options.replacing_events.begin(),
                                               app.options.replacing_events.end());
  replacing.emplace(kResizeEvent);
  replacing.emplace(kMoveEvent);
  auto w = std::make_unique<Window>(&app, window_spec.label, app.next_id++, app.options.event_queue_limit,
                                    std::move(replacing));

  w->content.reset(webkit_user_content_manager_new());
  {
    // The page script goes into documents of our own origin alone, and only into the top frame. It
    // runs at document start, before the page's own scripts, so they can count on what it sets up.
    const std::string allowed = std::string(kOrigin) + "/*";
    const char* allow_list[] = {allowed.c_str(), nullptr};
    UserScriptPtr script(webkit_user_script_new(app.page_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr));
    webkit_user_content_manager_add_script(w->content.get(), script.get());
  }

  // The context, the content manager and the automation flag can be set only while the view is
  // being made, so they are passed here instead of through setters later.
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app.context.get(), "settings",
                                         app.settings.get(), "user-content-manager", w->content.get(),
                                         "is-controlled-by-automation", app.options.automation ? TRUE : FALSE,
                                         nullptr));
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w.get());
  g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w.get());
  g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), w.get());
  g_signal_connect(w->view, "close", G_CALLBACK(on_view_close), w.get());
  g_signal_connect(w->view, "size-allocate", G_CALLBACK(on_size_allocate), w.get());

  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(w->window);
  gtk_window_set_title(window, window_spec.title.c_str());
  // These sizes are taken as GTK's logical pixels and are not divided by the scale, unlike those
  // of a SetSize operation.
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

  // Leading slashes are removed because one is added below: "/about" and "about" load the same
  // address, and an empty page loads the origin's root.
  std::string page = window_spec.page;
  while (!page.empty() && page.front() == '/') page.erase(page.begin());
  const std::string uri = std::string(kOrigin) + "/" + page;
  // Loading starts after the handlers are connected, so the first navigation already passes
  // on_decide_policy and its start reaches on_load_changed.
  webkit_web_view_load_uri(w->view, uri.c_str());
  gtk_widget_show_all(w->window);
  gtk_window_present(window);
  return w;
}

}  // namespace orvane::platform::webview
