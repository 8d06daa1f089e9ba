#pragma once
#include "app/desktop.hpp"
#include "webview/application.hpp"

namespace orvane::app {

// The desktop over the platform's application: its shell as it is, and the core's events handed over as the
// JSON text they already are.
class ApplicationDesktop final : public Desktop {
 public:
  explicit ApplicationDesktop(platform::webview::Application& app) : app_(app) {}

  using Desktop::emit;
  core::EmitResult emit(std::string_view event, std::string payload_json, const core::EventTarget& target) override;
  void emit(std::string_view event, nlohmann::ordered_json payload, std::string_view target) override;
  bool has_window(std::string_view label) const override;
  WindowResult create_window(const WindowSpec& window) override;
  WindowResult show_window(std::string_view label) override;
  WindowResult hide_window(std::string_view label) override;
  WindowResult focus_window(std::string_view label) override;
  WindowResult set_always_on_top(std::string_view label, bool on) override;
  WindowResult on_close_requested(std::string_view label, CloseRequestHandler handler) override;
  void exit(int code) override;
  void add_exit_hook(std::string name, std::function<void()> hook) override;

 private:
  platform::webview::Application& app_;
};

}  // namespace orvane::app
