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

#include "runtime/detail/channel_ends.hpp"
#include "runtime/detail/listeners.hpp"
#include "runtime/detail/notify.hpp"
#include "runtime/result.hpp"
#include "runtime/thread_role.hpp"

namespace orvane::runtime {

namespace detail {

template <class T>
class UnboundedState : public ListenedState {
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

 private:
  std::deque<T> buffer_;
  std::size_t senders_ = 0;
  bool closed_ = false;
};

}  // namespace detail

template <class T>
class UnboundedReceiver;

// Copyable and thread-safe; each copy counts as a sender.
template <class T>
class UnboundedSender : public detail::SenderEnd<detail::UnboundedState<T>> {
  using State = detail::UnboundedState<T>;

 public:
  UnboundedSender() = default;

  // Never blocks; the error holds the value when the receiver is gone or closed.
  Result<void, T> send(T value) {
    if (!this->state_) return unexpected(std::move(value));
    return this->state_->send(std::move(value));
  }

 private:
  template <class U>
  friend std::pair<UnboundedSender<U>, UnboundedReceiver<U>> unbounded_channel();
  explicit UnboundedSender(std::shared_ptr<State> s) : detail::SenderEnd<State>(std::move(s)) {}
};

// Move-only; one consumer: recv(), try_recv(), blocking_recv(), blocking_recv_for(), close().
template <class T>
class UnboundedReceiver : public detail::ReceiverEnd<detail::UnboundedState<T>, T> {
  using State = detail::UnboundedState<T>;

 public:
  UnboundedReceiver() = default;

  // Timeout when nothing arrived in time; Closed at the end.
  Result<T, RecvError> blocking_recv_for(std::chrono::milliseconds timeout) {
    assert(!on_worker_thread() && "blocking_recv_for would stall a worker thread");
    if (!this->state_) return unexpected(RecvError::Closed);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto r = this->state_->try_recv();
      if (r || r.error() == RecvError::Closed) return r;
      detail::ScopedListener listener(*this->state_);
      r = this->state_->try_recv();
      if (r || r.error() == RecvError::Closed) return r;
      if (!listener.notify().blocking_wait_until(deadline)) return unexpected(RecvError::Timeout);
    }
  }

 private:
  template <class U>
  friend std::pair<UnboundedSender<U>, UnboundedReceiver<U>> unbounded_channel();
  explicit UnboundedReceiver(std::shared_ptr<State> s) : detail::ReceiverEnd<State, T>(std::move(s)) {}
};

template <class T>
std::pair<UnboundedSender<T>, UnboundedReceiver<T>> unbounded_channel() {
  auto state = std::make_shared<detail::UnboundedState<T>>();
  return {UnboundedSender<T>(state), UnboundedReceiver<T>(state)};
}

}  // namespace orvane::runtime
