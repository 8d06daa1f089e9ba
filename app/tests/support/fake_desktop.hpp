#pragma once
// A desktop without a display: windows are labels, and every call is recorded for the test to look at.
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/desktop.hpp"

namespace orvane::app::testing {

class FakeDesktop : public Desktop {
 public:
  struct Emitted {
    std::string event;
    nlohmann::ordered_json payload;
    std::string target;
  };

  explicit FakeDesktop(std::set<std::string> windows = {"main"}) : windows_(std::move(windows)) {}

  void emit(std::string_view event, nlohmann::ordered_json payload, std::string_view target) override {
    std::lock_guard lock(mutex_);
    emitted_.push_back({std::string(event), std::move(payload), std::string(target)});
  }
  bool has_window(std::string_view label) const override { return windows_.count(std::string(label)) > 0; }
  WindowResult create_window(const WindowSpec& window) override {
    windows_.insert(window.label);
    return {};
  }
  WindowResult show_window(std::string_view label) override { return known(label); }
  WindowResult hide_window(std::string_view label) override { return known(label); }
  WindowResult focus_window(std::string_view label) override { return known(label); }
  WindowResult set_always_on_top(std::string_view label, bool) override { return known(label); }
  WindowResult on_close_requested(std::string_view label, CloseRequestHandler handler) override {
    if (auto r = known(label); !r) return r;
    close_handlers_[std::string(label)] = std::move(handler);
    return {};
  }
  void exit(int code) override {
    std::lock_guard lock(mutex_);
    exit_codes_.push_back(code);
  }
  void add_exit_hook(std::string name, std::function<void()>) override {
    std::lock_guard lock(mutex_);
    exit_hooks_.push_back(std::move(name));
  }

  // What the user closing the window decides: nothing when no handler is attached (the window just closes).
  std::optional<CloseDecision> request_close(const std::string& label) {
    auto it = close_handlers_.find(label);
    if (it == close_handlers_.end()) return std::nullopt;
    return it->second();
  }
  std::set<std::string> labels_with_close_handler() const {
    std::set<std::string> out;
    for (const auto& [label, handler] : close_handlers_) out.insert(label);
    return out;
  }
  std::vector<int> exit_codes() {
    std::lock_guard lock(mutex_);
    return exit_codes_;
  }
  std::vector<Emitted> emitted() {
    std::lock_guard lock(mutex_);
    return emitted_;
  }

 private:
  WindowResult known(std::string_view label) const {
    if (has_window(label)) return {};
    return runtime::unexpected("window not found: " + std::string(label));
  }

  std::set<std::string> windows_;
  std::map<std::string, CloseRequestHandler> close_handlers_;
  std::mutex mutex_;
  std::vector<Emitted> emitted_;
  std::vector<int> exit_codes_;
  std::vector<std::string> exit_hooks_;
};

}  // namespace orvane::app::testing
