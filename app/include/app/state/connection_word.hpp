#pragma once
// What the page was last told of the market-depth session's connection ("l2-connection-status"), and the gate
// the session's depth redraws pass. A page told "not connected" has emptied its ladder and says "L2
// unavailable": the book the session still holds is that of the connection that went, and drawn then it would
// stand under that text as if live. The next word of a connection asks for a redraw of its own.
//
// Each word and each redraw is emitted under one lock, so that a redraw read from the book just before a
// "not connected" never reaches the page after it.
#include <mutex>
#include <optional>
#include <utility>

namespace orvane::app {

class ConnectionWord {
 public:
  // A new session: nothing told of it yet, and its redraws go out.
  void reset() {
    std::lock_guard lock(mutex_);
    told_.reset();
  }

  // Runs `emit`, the word itself, and remembers it.
  template <class Emit>
  void tell(bool connected, Emit&& emit) {
    std::lock_guard lock(mutex_);
    std::forward<Emit>(emit)();
    told_ = connected;
  }

  // Whether the page was last told that the session has no connection.
  bool holds_redraws() const {
    std::lock_guard lock(mutex_);
    return told_ == false;
  }

  // Runs `emit`, a redraw, unless the page was last told that the session has no connection; false when held.
  template <class Emit>
  bool redraw(Emit&& emit) {
    std::lock_guard lock(mutex_);
    if (told_ == false) return false;
    std::forward<Emit>(emit)();
    return true;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<bool> told_;
};

}  // namespace orvane::app
