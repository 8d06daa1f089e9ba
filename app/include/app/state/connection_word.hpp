#pragma once
// What the page was last told of the market-depth session's connection ("l2-connection-status"), and the gate
// the session's depth redraws pass. A page told "not connected" has emptied its ladder and says "L2
// unavailable": the book the session still holds is that of the connection that went, and drawn then it would
// stand under that text as if live. The next word of a connection asks for a redraw of its own.
//
// Each word and each redraw is emitted under one lock, so that a redraw read from the book just before a
// "not connected" never reaches the page after it. The word is kept whole: a page that starts while the
// session runs (a reload, a web process that ended, another window) missed it and asks for it.
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/state/payloads.hpp"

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
  void tell(core::L2ConnectionStatusPayload status, Emit&& emit) {
    std::lock_guard lock(mutex_);
    std::forward<Emit>(emit)();
    told_ = std::move(status);
  }

  // Runs `emit`, the page told of depth switched on or off, and keeps the level with the word.
  template <class Emit>
  void switch_level(std::string level, Emit&& emit) {
    std::lock_guard lock(mutex_);
    std::forward<Emit>(emit)();
    if (told_) told_->level = std::move(level);
  }

  // The last word of the running session, none before its first.
  std::optional<core::L2ConnectionStatusPayload> last() const {
    std::lock_guard lock(mutex_);
    return told_;
  }

  // Whether the page was last told that the session has no connection.
  bool holds_redraws() const {
    std::lock_guard lock(mutex_);
    return told_ && !told_->connected;
  }

  // Runs `emit`, a redraw, unless the page was last told that the session has no connection; false when held.
  template <class Emit>
  bool redraw(Emit&& emit) {
    std::lock_guard lock(mutex_);
    if (told_ && !told_->connected) return false;
    std::forward<Emit>(emit)();
    return true;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<core::L2ConnectionStatusPayload> told_;
};

}  // namespace orvane::app
