#pragma once
// What the page was last told of the market-depth session's connection ("l2-connection-status"), and the gate
// that the session's data passes. A page told "not connected" has emptied its ladder and says "L2 unavailable"
// (or "Connecting..." for a session just begun): the book the session still holds is that of a connection that
// went, or of one the page has not heard of, and drawn then it would stand under that text as if live. The
// next word of a connection asks for a redraw of its own.
//
// Each word and each pass of data is emitted under one lock, so that data read just before a "not connected"
// never reaches the page after it. The word is kept whole: a page that starts while the session runs (a
// reload, a web process that ended, another window) missed it and asks for it.
//
// A session begins with its "connecting" word (begin_session). Until the page has heard that it is connected,
// its prints are held (forward) and its other forwarders wait at the gate (heard); the teardown of the session
// before then ends them with nothing sent.
//
// The broker's own feed has no book of the session's to draw again: the broker sends its book once, when the
// symbol is subscribed, and then only when it changes, and that first book comes before the word that the
// subscription holds. Its latest book of the session's symbol is kept here (forward_book), held while the page
// is not told connected, and sent again right after each word that it is (tell).
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/state/payloads.hpp"
#include "runtime/watch.hpp"

namespace orvane::app {

class ConnectionWord {
 public:
  // What the page was last told: the word, and whether it said that the session is still connecting.
  struct Told {
    core::L2ConnectionStatusPayload status;
    bool connecting = false;
  };

  ConnectionWord() : heard_tx_(runtime::watch_channel(false).first) {}

  // A new session of `symbol`: runs `emit`, the word that it is connecting, and holds its data until it is told
  // connected. The gate of the session before it closes for good.
  template <class Emit>
  void begin_session(std::string symbol, Emit&& emit) {
    std::lock_guard lock(mutex_);
    std::forward<Emit>(emit)();
    told_ = Told{{false, std::move(symbol), std::nullopt, std::nullopt}, true};
    heard_tx_ = runtime::watch_channel(false).first;
    book_.reset();
  }

  // Runs `emit`, the word itself, and remembers it. A word of "connected" opens the session's gate.
  template <class Emit>
  void tell(core::L2ConnectionStatusPayload status, Emit&& emit) {
    tell(std::move(status), std::forward<Emit>(emit), [](const core::DepthUpdatePayload&) {});
  }

  // The same; after a word of "connected", `emit_book` sends the broker feed's kept book, if any. A word that
  // the session is not connected drops the kept book: it is of a connection that went, and the one that comes
  // next sends its own.
  template <class Emit, class EmitBook>
  void tell(core::L2ConnectionStatusPayload status, Emit&& emit, EmitBook&& emit_book) {
    std::lock_guard lock(mutex_);
    std::forward<Emit>(emit)();
    const bool connected = status.connected;
    told_ = Told{std::move(status), false};
    if (!connected) {
      book_.reset();
      return;
    }
    heard_tx_.send(true);
    if (book_) std::forward<EmitBook>(emit_book)(*book_);
  }

  // The broker feed's book of `symbol`: kept, and sent with `emit` unless the page was last told that the
  // session has no connection; a book of another symbol than the session's (one read before a switch) is
  // dropped. False when not sent.
  template <class Emit>
  bool forward_book(const std::string& symbol, core::DepthUpdatePayload book, Emit&& emit) {
    std::lock_guard lock(mutex_);
    if (!told_ || told_->status.symbol != symbol) return false;
    book_ = std::move(book);
    if (!told_->status.connected) return false;
    std::forward<Emit>(emit)(*book_);
    return true;
  }

  // Runs `emit`, the page told of depth switched on or off, and keeps the level with the word.
  template <class Emit>
  void switch_level(std::string level, Emit&& emit) {
    std::lock_guard lock(mutex_);
    std::forward<Emit>(emit)();
    if (told_) told_->status.level = std::move(level);
  }

  // The last word of the running session, none before its first.
  std::optional<Told> last() const {
    std::lock_guard lock(mutex_);
    return told_;
  }

  // Raised once the page has heard that the current session is connected; closed, never raised, when a new
  // session has begun first.
  runtime::WatchReceiver<bool> heard() {
    std::lock_guard lock(mutex_);
    return heard_tx_.subscribe();
  }

  // Whether the page was last told that the session has no connection.
  bool holds() const {
    std::lock_guard lock(mutex_);
    return told_ && !told_->status.connected;
  }

  // Runs `emit`, data of the session, unless the page was last told that the session has no connection; false
  // when held.
  template <class Emit>
  bool forward(Emit&& emit) {
    std::lock_guard lock(mutex_);
    if (told_ && !told_->status.connected) return false;
    std::forward<Emit>(emit)();
    return true;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<Told> told_;
  runtime::WatchSender<bool> heard_tx_;
  std::optional<core::DepthUpdatePayload> book_;
};

}  // namespace orvane::app
