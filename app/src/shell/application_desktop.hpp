#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "app/desktop.hpp"
#include "platform/webview/application.hpp"

namespace orvane::app {

// The desktop handle over our web-view shell.
class GtkDesktop final : public Desktop {
 public:
  GtkDesktop(platform::webview::Application& app, std::chrono::milliseconds exit_time_limit)
      : app_(app), exit_time_limit_(exit_time_limit) {}

  using Desktop::emit;
  void emit(std::string_view event, nlohmann::ordered_json payload, std::string_view target) override;
  core::EmitResult emit(std::string_view event, std::string payload_json, const core::EventTarget& target) override;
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
  const std::chrono::milliseconds exit_time_limit_;
  std::atomic<bool> exiting_{false};
  ExitHooks hooks_;
};

}  // namespace orvane::app
