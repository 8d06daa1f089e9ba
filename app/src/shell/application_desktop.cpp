/*
 * Forwards the Desktop calls to the platform's webview application and hands its results back
 * unchanged. It keeps no state beyond the reference to that application, so windows, close
 * handlers and exit hooks are all held there.
 */
#include "shell/application_desktop.hpp"

namespace orvane::app {

// Replaces the base version, which parses the text and calls the other overload. Here the text
// goes on unparsed, the target is reduced to its label, and the result is the one emit_json gives.
core::EmitResult ApplicationDesktop::emit(std::string_view event, std::string payload_json,
                                          const core::EventTarget& target) {
  return app_.emit_json(event, std::move(payload_json), target.label());
}

void ApplicationDesktop::emit(std::string_view event, nlohmann::ordered_json payload, std::string_view target) {
  app_.emit(event, std::move(payload), target);
}

bool ApplicationDesktop::has_window(std::string_view label) const { return app_.has_window(label); }
WindowResult ApplicationDesktop::create_window(const WindowSpec& window) { return app_.create_window(window); }
WindowResult ApplicationDesktop::show_window(std::string_view label) { return app_.show_window(label); }
WindowResult ApplicationDesktop::hide_window(std::string_view label) { return app_.hide_window(label); }
WindowResult ApplicationDesktop::focus_window(std::string_view label) { return app_.focus_window(label); }
WindowResult ApplicationDesktop::set_always_on_top(std::string_view label, bool on) {
  return app_.set_always_on_top(label, on);
}
WindowResult ApplicationDesktop::on_close_requested(std::string_view label, CloseRequestHandler handler) {
  return app_.on_close_requested(label, std::move(handler));
}
void ApplicationDesktop::exit(int code) { app_.exit(code); }
void ApplicationDesktop::add_exit_hook(std::string name, std::function<void()> hook) {
  app_.add_exit_hook(std::move(name), std::move(hook));
}

}  // namespace orvane::app
