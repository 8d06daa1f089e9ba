#pragma once
// A desktop without a display: windows are labels, and every call is recorded for the test to look at. A window
// operation named by fail() answers that text instead, as a shell whose display went away would.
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
    calls_.push_back("emit " + std::string(event) + " " + payload.dump() + " to '" + std::string(target) + "'");
    emitted_.push_back({std::string(event), std::move(payload), std::string(target)});
  }
  bool has_window(std::string_view label) const override { return windows_.count(std::string(label)) > 0; }
  WindowResult create_window(const WindowSpec& window) override {
    if (auto failed = record("create", window.label); !failed) return failed;
    created_.push_back(window);
    windows_.insert(window.label);
    return {};
  }
  WindowResult show_window(std::string_view label) override { return existing("show", label); }
  WindowResult hide_window(std::string_view label) override { return existing("hide", label); }
  WindowResult focus_window(std::string_view label) override { return existing("focus", label); }
  WindowResult set_always_on_top(std::string_view label, bool on) override {
    return existing(on ? "top-on" : "top-off", label);
  }
  WindowResult on_close_requested(std::string_view label, CloseRequestHandler handler) override {
    if (auto r = existing("on-close", label); !r) return r;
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

  // "create", "show", "hide", "focus", "top-on", "top-off" or "on-close": that operation answers `error` from
  // now on; an empty error makes it work again.
  void fail(const std::string& operation, std::string error) {
    if (error.empty()) {
      failures_.erase(operation);
    } else {
      failures_[operation] = std::move(error);
    }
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
  // "show detached-panel", "emit locator-panel-closed null to ''" …, in call order.
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void clear_calls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }
  const std::vector<WindowSpec>& created() const { return created_; }
  std::vector<int> exit_codes() {
    std::lock_guard lock(mutex_);
    return exit_codes_;
  }
  std::vector<Emitted> emitted() {
    std::lock_guard lock(mutex_);
    return emitted_;
  }

 private:
  WindowResult record(const std::string& operation, std::string_view label) {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(operation + " " + std::string(label));
    }
    if (auto it = failures_.find(operation); it != failures_.end()) return runtime::unexpected(it->second);
    return {};
  }
  WindowResult existing(const std::string& operation, std::string_view label) {
    if (!has_window(label)) return runtime::unexpected("window not found: " + std::string(label));
    return record(operation, label);
  }

  std::set<std::string> windows_;
  std::vector<WindowSpec> created_;
  std::map<std::string, std::string> failures_;
  std::map<std::string, CloseRequestHandler> close_handlers_;
  std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<Emitted> emitted_;
  std::vector<int> exit_codes_;
  std::vector<std::string> exit_hooks_;
};

}  // namespace orvane::app::testing
