// The command channel's GTK half: a page's message in, its answer out, on the loop thread.
#include <spdlog/spdlog.h>

#include "application_impl.gtk.hpp"
#include "channel_key.hpp"
#include "main_loop.gtk.hpp"
#include "origin.hpp"
#include "page_message.hpp"
#include "reply_envelope.hpp"

namespace orvane::platform::webview {
namespace {

// The reply half of a page call. It belongs to the loop thread, so the posted answer that holds it last releases
// it there. It keeps no script context: the one a message arrives in is the engine's, which drops it some seconds
// after its last use, and a reply still holding it then would be the one to tear its VM down, inside our idle
// callback, which the engine does not always survive.
struct ReplyChannel {
  ScriptMessageReplyPtr reply;
};

// The context posted answers are built in. The engine serialises a reply's value, so it need not be the
// message's context. Made on the loop thread at first use and never released: it lives as long as the program,
// so no VM is ever torn down by us.
JSCContext* answer_context() {
  static JSCContext* const context = jsc_context_new();
  return context;
}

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
    post_to_loop(
        [app = app_, label = label_, id = window_id_, channel = std::move(channel_), envelope = std::move(envelope)] {
          // A page that went away takes the promise with it; the reply is only released.
          if (app->find(label, id) == nullptr) return;
          GObjectPtr<JSCValue> value(jsc_value_new_string(answer_context(), envelope.c_str()));
          webkit_script_message_reply_return_value(channel->reply.get(), value.get());
        });
  }

  Application::Impl* app_;
  std::string label_;
  std::uint64_t window_id_;
  std::shared_ptr<ReplyChannel> channel_;
  std::atomic<bool> answered_{false};
};

// Inside the signal the engine still holds the message's context.
void reply_now(WebKitScriptMessageReply* reply, JSCValue* message, const std::string& envelope) {
  GObjectPtr<JSCValue> value(jsc_value_new_string(jsc_value_get_context(message), envelope.c_str()));
  webkit_script_message_reply_return_value(reply, value.get());
}

}  // namespace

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
                       ReplyChannel{ScriptMessageReplyPtr(webkit_script_message_reply_ref(reply))});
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

}  // namespace orvane::platform::webview
