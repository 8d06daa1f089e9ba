#include "shell/gtk_desktop.hpp"

#include <thread>

namespace orvane::app {

void GtkDesktop::emit(std::string_view event, nlohmann::ordered_json payload, std::string_view target) {
  app_.emit(event, payload, target);
}

core::EmitResult GtkDesktop::emit(std::string_view event, std::string payload_json, const core::EventTarget& target) {
  return app_.emit_json(event, std::move(payload_json), target.label());
}

bool GtkDesktop::has_window(std::string_view label) const { return app_.has_window(label); }

WindowResult GtkDesktop::create_window(const WindowSpec& window) {
  return app_.create_window({.label = window.label, .page = window.page, .title = window.title, .width = window.width,
                             .height = window.height, .min_width = window.min_width, .min_height = window.min_height,
                             .resizable = window.resizable, .always_on_top = window.always_on_top});
}

WindowResult GtkDesktop::show_window(std::string_view label) { return app_.show_window(label); }
WindowResult GtkDesktop::hide_window(std::string_view label) { return app_.hide_window(label); }
WindowResult GtkDesktop::focus_window(std::string_view label) { return app_.focus_window(label); }
WindowResult GtkDesktop::set_always_on_top(std::string_view label, bool on) {
  return app_.set_always_on_top(label, on);
}

WindowResult GtkDesktop::on_close_requested(std::string_view label, CloseRequestHandler handler) {
  return app_.set_close_handler(label, [handler = std::move(handler)] {
    return handler() == CloseDecision::keep ? platform::webview::CloseDecision::keep
                                            : platform::webview::CloseDecision::close;
  });
}

void GtkDesktop::add_exit_hook(std::string name, std::function<void()> hook) {
  hooks_.add(std::move(name), std::move(hook));
}

void GtkDesktop::exit(int code) {
  if (exiting_.exchange(true)) return;
  app_.post([this, code] {
    // The windows go at once; the hooks run behind them, the event loop still answering what they post.
    app_.hide_all_windows();
    std::thread([this, code] {
      (void)hooks_.run(exit_time_limit_);
      app_.post([this, code] {
        app_.destroy_all_windows();
        app_.quit(code);
      });
    }).detach();
  });
}

}  // namespace orvane::app
