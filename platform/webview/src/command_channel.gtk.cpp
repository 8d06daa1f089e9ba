// The command channel's GTK half: a page's call arrives as a request of our own scheme and its answer is that
// request's response, on the loop thread. No script-engine object is made or kept on our side: the engine's
// own message channel hands over values that live in a script context the engine tears down on its own
// schedule, and that teardown is what killed the program.
#include <spdlog/spdlog.h>

#include "application_impl.gtk.hpp"
#include "call_request.gtk.hpp"
#include "main_loop.gtk.hpp"
#include "origin.hpp"
#include "page_message.hpp"
#include "reply_envelope.hpp"

namespace orvane::platform::webview {
namespace {

// One pending page call. The last copy of the Reply dropping it unanswered answers with an error rather than
// leave the page's promise hanging.
class PendingReply {
 public:
  PendingReply(Application::Impl* app, const Window& w, std::shared_ptr<WebKitURISchemeRequest> request)
      : app_(app), label_(w.label), window_id_(w.id), request_(std::move(request)) {}
  ~PendingReply() {
    if (!answered_.exchange(true)) finish(error_envelope(kNoAnswer));
  }

  void answer(const Answer& result) {
    if (answered_.exchange(true)) return;
    finish(answer_envelope(result));
  }

 private:
  // The request is released on the loop thread, where WebKit's objects belong.
  void finish(std::string envelope) {
    post_to_loop([app = app_, label = label_, id = window_id_, request = std::move(request_),
                  envelope = std::move(envelope)] {
      // A window that went away takes the call with it; the request is only released.
      if (app->find(label, id) == nullptr) return;
      answer_call(request.get(), envelope);
    });
  }

  Application::Impl* app_;
  std::string label_;
  std::uint64_t window_id_;
  std::shared_ptr<WebKitURISchemeRequest> request_;
  std::atomic<bool> answered_{false};
};

Window* window_of(const Application::Impl& app, WebKitWebView* view) {
  if (view == nullptr) return nullptr;
  for (const auto& [label, w] : app.windows) {
    if (w->view == view) return w.get();
  }
  return nullptr;
}

}  // namespace

void Application::Impl::on_call(WebKitURISchemeRequest* request) {
  Window* w = window_of(*this, webkit_uri_scheme_request_get_web_view(request));
  auto body = read_call_body(request);
  runtime::Result<nlohmann::json, std::string> message = runtime::unexpected(body ? std::string() : body.error());
  if (body) message = read_keyed_message(*body, key);
  // Only our page's top frame holds the key, and only a view of ours still showing our origin may call: anything
  // else that reached the scheme could otherwise trade.
  if (w == nullptr || !message || !is_our_uri(webkit_web_view_get_uri(w->view))) {
    const std::string refusal = message ? "refused: not the application's page" : message.error();
    spdlog::warn("window {}: {}", w != nullptr ? w->label : "?", refusal);
    answer_call(request, error_envelope(refusal));
    return;
  }
  auto page_message = read_page_message(*message);
  std::visit(Overloaded{
                 [&](InvokeMessage& invoke) {
                   std::shared_ptr<WebKitURISchemeRequest> held(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)),
                                                                g_object_unref);
                   auto pending = std::make_shared<PendingReply>(this, *w, std::move(held));
                   handler(Call{std::move(invoke.command), std::move(invoke.args), w->label},
                           [pending](Answer answer) { pending->answer(answer); });
                 },
                 [&](ReadyMessage&) {
                   answer_call(request, ok_envelope(nullptr));
                   if (w->events.set_ready()) schedule_flush(*w);
                 },
                 [&](EventsMessage&) {
                   // One request is held at a time; an older one (of a page that asks twice) gets an empty batch.
                   if (auto older = std::move(w->events_request)) answer_call(older.get(), ok_envelope_text("[]"));
                   w->events_request.reset(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)), g_object_unref);
                   flush(*w);
                 },
                 [&](WindowMessage& window) {
                   auto operation = read_window_operation(window.message, w->label, options.window_operation_labels);
                   answer_call(request, operation ? ok_envelope(apply(*w, *operation)) : error_envelope(operation.error()));
                 },
                 [&](BadMessage& bad) { answer_call(request, error_envelope(bad.error)); },
             },
             page_message);
}

}  // namespace orvane::platform::webview
