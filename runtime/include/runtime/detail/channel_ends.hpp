#pragma once
// The two ends that the bounded and unbounded channels share: a counted, copyable sender handle and
// a move-only receiver. State provides add_sender, drop_sender, drop_receiver, close, is_closed,
// try_recv and the ready-listener hooks.
#include <cassert>
#include <memory>
#include <optional>
#include <utility>

#include "runtime/detail/listeners.hpp"
#include "runtime/result.hpp"
#include "runtime/task.hpp"
#include "runtime/thread_role.hpp"

namespace orvane::runtime {

enum class RecvError { Empty, Closed, Timeout };

namespace detail {

// Each copy counts as a sender until it is destroyed; the receiver sees the end when none is left.
template <class State>
class SenderEnd {
 public:
  SenderEnd() = default;
  SenderEnd(const SenderEnd& other) : state_(other.state_) {
    if (state_) state_->add_sender();
  }
  SenderEnd& operator=(const SenderEnd& other) {
    if (this != &other) {
      SenderEnd copy(other);
      std::swap(state_, copy.state_);
    }
    return *this;
  }
  SenderEnd(SenderEnd&&) noexcept = default;
  SenderEnd& operator=(SenderEnd&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~SenderEnd() { release(); }

  // The receiver is gone or closed: every send fails from now on.
  bool is_closed() const { return !state_ || state_->is_closed(); }

 protected:
  explicit SenderEnd(std::shared_ptr<State> s) : state_(std::move(s)) { state_->add_sender(); }
  std::shared_ptr<State> state_;

 private:
  void release() {
    if (auto s = std::exchange(state_, nullptr)) s->drop_sender();
  }
};

// Move-only; one consumer, on a task or on a plain thread. Destroying it drops what is still
// buffered and fails every waiting and later send.
template <class State, class T>
class ReceiverEnd {
 public:
  ReceiverEnd() = default;  // empty: already at its end
  ReceiverEnd(ReceiverEnd&&) noexcept = default;
  ReceiverEnd& operator=(ReceiverEnd&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ReceiverEnd(const ReceiverEnd&) = delete;
  ReceiverEnd& operator=(const ReceiverEnd&) = delete;
  ~ReceiverEnd() { release(); }

  // nullopt once every sender is gone (or close() was called) and nothing is left.
  Task<std::optional<T>> recv() {
    auto state = state_;  // the wait does not depend on this object staying where it is
    if (!state) co_return std::nullopt;
    for (;;) {
      if (auto r = poll(*state)) co_return std::move(*r);
      ScopedListener listener(*state);
      if (auto r = poll(*state)) co_return std::move(*r);
      co_await listener.notify().wait();
    }
  }

  std::optional<T> blocking_recv() {
    assert(!on_worker_thread() && "blocking_recv would stall a worker thread; co_await recv() instead");
    if (!state_) return std::nullopt;
    for (;;) {
      if (auto r = poll(*state_)) return std::move(*r);
      ScopedListener listener(*state_);
      if (auto r = poll(*state_)) return std::move(*r);
      listener.notify().blocking_wait();
    }
  }

  Result<T, RecvError> try_recv() {
    if (!state_) return unexpected(RecvError::Closed);
    return state_->try_recv();
  }

  // Senders fail from now on; what is buffered can still be received.
  void close() {
    if (state_) state_->close();
  }

  // Select's hooks: after the listener fires, poll() finds a value or the end.
  void add_ready_listener(std::shared_ptr<Notify> n) {
    if (state_) {
      state_->add_ready_listener(std::move(n));
    } else {
      n->fire();
    }
  }
  void remove_ready_listener(const std::shared_ptr<Notify>& n) {
    if (state_) state_->remove_ready_listener(n);
  }
  // A value (engaged inner optional), the end (empty inner optional), or not ready (nullopt).
  std::optional<std::optional<T>> poll() {
    if (!state_) return std::optional<T>();
    return poll(*state_);
  }

 protected:
  static std::optional<std::optional<T>> poll(State& state) {
    auto r = state.try_recv();
    if (r) return std::optional<T>(std::move(*r));
    if (r.error() == RecvError::Closed) return std::optional<T>();
    return std::nullopt;
  }

  explicit ReceiverEnd(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;

 private:
  void release() {
    if (auto s = std::exchange(state_, nullptr)) s->drop_receiver();
  }
};

}  // namespace detail
}  // namespace orvane::runtime
