#pragma once
// Where the backend's events go: the application shell implements this and delivers each event to the
// pages of its windows. Everything in the core that tells the front end something goes through it.
#include <string>
#include <string_view>
#include <utility>

#include "runtime/result.hpp"

namespace orvane::core {

// Every window, or the windows with one label ("main" is the main window, never a panel).
class EventTarget {
 public:
  static EventTarget all_windows() { return EventTarget(std::string()); }
  static EventTarget window(std::string label) { return EventTarget(std::move(label)); }
  static EventTarget main_window() { return window("main"); }

  bool is_all_windows() const { return label_.empty(); }
  // Empty for every window.
  const std::string& label() const { return label_; }

  bool operator==(const EventTarget&) const = default;

 private:
  explicit EventTarget(std::string label) : label_(std::move(label)) {}
  std::string label_;
};

// The shell's reason for not delivering an event (a rejected name, a delivery failure). Senders ignore it.
using EmitResult = runtime::Result<void, std::string>;

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Called from any thread, concurrently: runtime tasks, broker jobs and market-data tasks all emit.
  // `payload_json` is one complete JSON text, handed over so the shell need not re-serialise it.
  virtual EmitResult emit(std::string_view event, std::string payload_json, const EventTarget& target) = 0;
};

}  // namespace orvane::core
