#pragma once
// An unbounded multi-producer, single-consumer channel whose sends never block: for producers on
// plain threads (broker event threads, the order log) that must not wait on the consumer.
#include <cassert>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/channel.hpp"
#include "runtime/detail/listeners.hpp"
#include "runtime/detail/notify.hpp"
#include "runtime/result.hpp"
#include "runtime/task.hpp"
#include "runtime/thread_role.hpp"

namespace orvane::runtime {

namespace detail {

template <class T>
class UnboundedState {
 public:
  void add_sender() {
    std::lock_guard lk(m_);
    ++senders_;
  }
  void drop_sender() {
    std::lock_guard lk(m_);
    if (--senders_ == 0) listeners_.fire_all();
  }
  Result<void, T> send(T v) {
    std::lock_guard lk(m_);
    if (closed_) return unexpected(std::move(v));
    buffer_.push_back(std::move(v));
    listeners_.fire_all();
    return {};
  }
  Result<T, RecvError> try_recv() {
    std::lock_guard lk(m_);
    if (!buffer_.empty()) {
      T v = std::move(buffer_.front());
      buffer_.pop_front();
      return v;
    }
    if (senders_ == 0 || closed_) return unexpected(RecvError::Closed);
    return unexpected(RecvError::Empty);
  }
  void close() {
    std::lock_guard lk(m_);
    closed_ = true;
    listeners_.fire_all();
  }
  void drop_receiver() {
    std::deque<T> dropped;
    std::lock_guard lk(m_);
    closed_ = true;
    dropped.swap(buffer_);
  }
  bool is_closed() const {
    std::lock_guard lk(m_);
    return closed_;
  }
  void add_ready_listener(std::shared_ptr<Notify> n) {
    std::lock_guard lk(m_);
    listeners_.add(std::move(n));
  }
  void remove_ready_listener(const std::shared_ptr<Notify>& n) {
    std::lock_guard lk(m_);
    listeners_.remove(n);
  }

 private:
  mutable std::mutex m_;
  std::deque<T> buffer_;
  std::size_t senders_ = 0;
  bool closed_ = false;
  Listeners listeners_;
};

}  // namespace detail

template <class T>
class UnboundedReceiver;

// Copyable and thread-safe; each copy counts as a sender.
template <class T>
class UnboundedSender {
 public:
  UnboundedSender() = default;
  UnboundedSender(const UnboundedSender& other) : state_(other.state_) {
    if (state_) state_->add_sender();
  }
  UnboundedSender& operator=(const UnboundedSender& other) {
    if (this != &other) {
      UnboundedSender copy(other);
      std::swap(state_, copy.state_);
    }
    return *this;
  }
  UnboundedSender(UnboundedSender&&) noexcept = default;
  UnboundedSender& operator=(UnboundedSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~UnboundedSender() { release(); }

  // Never blocks; the error holds the value when the receiver is gone or closed.
  Result<void, T> send(T value) {
    if (!state_) return unexpected(std::move(value));
    return state_->send(std::move(value));
  }
  bool is_closed() const { return !state_ || state_->is_closed(); }

 private:
  using State = detail::UnboundedState<T>;
  template <class U>
  friend std::pair<UnboundedSender<U>, UnboundedReceiver<U>> unbounded_channel();
  explicit UnboundedSender(std::shared_ptr<State> s) : state_(std::move(s)) { state_->add_sender(); }
  void release() {
    if (auto s = std::exchange(state_, nullptr)) s->drop_sender();
  }
  std::shared_ptr<State> state_;
};

// Move-only; one consumer, on a task or on a plain thread.
template <class T>
class UnboundedReceiver {
 public:
  UnboundedReceiver() = default;
  UnboundedReceiver(UnboundedReceiver&&) noexcept = default;
  UnboundedReceiver& operator=(UnboundedReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  UnboundedReceiver(const UnboundedReceiver&) = delete;
  UnboundedReceiver& operator=(const UnboundedReceiver&) = delete;
  ~UnboundedReceiver() { release(); }

  // nullopt once every sender is gone (or close() was called) and nothing is left.
  Task<std::optional<T>> recv() {
    auto state = state_;
    if (!state) co_return std::nullopt;
    for (;;) {
      if (auto r = poll()) co_return std::move(*r);
      detail::ScopedListener listener(*state);
      if (auto r = poll()) co_return std::move(*r);
      co_await listener.notify().wait();
    }
  }

  std::optional<T> blocking_recv() {
    assert(!on_worker_thread() && "blocking_recv would stall a worker thread; co_await recv() instead");
    if (!state_) return std::nullopt;
    for (;;) {
      if (auto r = poll()) return std::move(*r);
      detail::ScopedListener listener(*state_);
      if (auto r = poll()) return std::move(*r);
      listener.notify().blocking_wait();
    }
  }

  // Timeout when nothing arrived in time; Closed at the end.
  Result<T, RecvError> blocking_recv_for(std::chrono::milliseconds timeout) {
    assert(!on_worker_thread() && "blocking_recv_for would stall a worker thread");
    if (!state_) return unexpected(RecvError::Closed);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto r = state_->try_recv();
      if (r || r.error() == RecvError::Closed) return r;
      detail::ScopedListener listener(*state_);
      r = state_->try_recv();
      if (r || r.error() == RecvError::Closed) return r;
      if (!listener.notify().blocking_wait_until(deadline)) return unexpected(RecvError::Timeout);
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

  // Select's hooks, as on Receiver.
  void add_ready_listener(std::shared_ptr<detail::Notify> n) {
    if (state_) {
      state_->add_ready_listener(std::move(n));
    } else {
      n->fire();
    }
  }
  void remove_ready_listener(const std::shared_ptr<detail::Notify>& n) {
    if (state_) state_->remove_ready_listener(n);
  }
  std::optional<std::optional<T>> poll() {
    auto r = try_recv();
    if (r) return std::optional<T>(std::move(*r));
    if (r.error() == RecvError::Closed) return std::optional<T>();
    return std::nullopt;
  }

 private:
  using State = detail::UnboundedState<T>;
  template <class U>
  friend std::pair<UnboundedSender<U>, UnboundedReceiver<U>> unbounded_channel();
  explicit UnboundedReceiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
  void release() {
    if (auto s = std::exchange(state_, nullptr)) s->drop_receiver();
  }
  std::shared_ptr<State> state_;
};

template <class T>
std::pair<UnboundedSender<T>, UnboundedReceiver<T>> unbounded_channel() {
  auto state = std::make_shared<detail::UnboundedState<T>>();
  return {UnboundedSender<T>(state), UnboundedReceiver<T>(state)};
}

}  // namespace orvane::runtime
