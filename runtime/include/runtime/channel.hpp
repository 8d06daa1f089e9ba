#pragma once
// A bounded multi-producer, single-consumer channel. A send waits for room and never drops a value;
// it fails, handing the value back, once the receiver is gone or closed. The receiver sees the end
// (nullopt) when every sender is gone and nothing is left. Waiting senders are served in arrival order.
#include <cassert>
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
#include "runtime/task.hpp"
#include "runtime/thread_role.hpp"

namespace orvane::runtime {

namespace detail {

template <class T>
class BoundedState : public ListenedState {
 public:
  explicit BoundedState(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // A sender parked because the buffer was full; its value waits here until the receiver makes room.
  struct SendWaiter {
    enum class Outcome { Waiting, Accepted, Rejected };
    explicit SendWaiter(T v) : value(std::move(v)) {}
    std::optional<T> value;
    Outcome outcome = Outcome::Waiting;
    std::shared_ptr<Notify> notify = Notify::make();
  };

  void add_sender() {
    std::lock_guard lk(m_);
    ++senders_;
  }
  void drop_sender() {
    std::lock_guard lk(m_);
    if (--senders_ == 0) listeners_.fire_all();
  }

  Result<void, T> try_send(T v) {
    std::lock_guard lk(m_);
    if (closed_ || buffer_.size() >= capacity_ || !parked_.empty()) return unexpected(std::move(v));
    push(std::move(v));
    return {};
  }

  // False when the waiter had to park; true when it already has its outcome.
  bool send_or_park(SendWaiter& w) {
    std::lock_guard lk(m_);
    if (closed_) {
      w.outcome = SendWaiter::Outcome::Rejected;
      return true;
    }
    // Nobody overtakes a parked sender.
    if (buffer_.size() < capacity_ && parked_.empty()) {
      accept(w);
      return true;
    }
    parked_.push_back(&w);
    return false;
  }

  // An aborted sender leaves the queue; its value goes with it. A value already accepted stays sent.
  void unpark(SendWaiter& w) {
    std::lock_guard lk(m_);
    std::erase(parked_, &w);
  }

  Result<T, RecvError> try_recv() {
    std::lock_guard lk(m_);
    if (!buffer_.empty()) {
      T v = std::move(buffer_.front());
      buffer_.pop_front();
      // The slot just freed goes to the longest-waiting sender.
      if (!parked_.empty()) {
        SendWaiter* w = parked_.front();
        parked_.pop_front();
        accept(*w);
        w->notify->fire();
      }
      return v;
    }
    if (parked_.empty() && (senders_ == 0 || closed_)) return unexpected(RecvError::Closed);
    return unexpected(RecvError::Empty);
  }

  void close() {
    std::lock_guard lk(m_);
    if (closed_) return;
    closed_ = true;
    for (SendWaiter* w : parked_) {
      w->outcome = SendWaiter::Outcome::Rejected;
      w->notify->fire();
    }
    parked_.clear();
    listeners_.fire_all();
  }
  void drop_receiver() {
    std::deque<T> dropped;
    {
      std::lock_guard lk(m_);
      dropped.swap(buffer_);
    }
    close();
  }
  bool is_closed() const {
    std::lock_guard lk(m_);
    return closed_;
  }

 private:
  void push(T v) {
    buffer_.push_back(std::move(v));
    listeners_.fire_all();
  }
  void accept(SendWaiter& w) {
    push(std::move(*w.value));
    w.value.reset();
    w.outcome = SendWaiter::Outcome::Accepted;
  }

  const std::size_t capacity_;
  std::deque<T> buffer_;
  std::deque<SendWaiter*> parked_;
  std::size_t senders_ = 0;
  bool closed_ = false;
};

}  // namespace detail

template <class T>
class Receiver;

// Copyable: each copy counts as a sender. A default-constructed sender fails every send.
template <class T>
class Sender : public detail::SenderEnd<detail::BoundedState<T>> {
  using State = detail::BoundedState<T>;
  using Waiter = typename State::SendWaiter;

 public:
  Sender() = default;

  // Waits for room; the error holds the value when the receiver is gone or closed.
  Task<Result<void, T>> send(T value) {
    auto state = this->state_;
    if (!state) co_return unexpected(std::move(value));
    Waiter waiter(std::move(value));
    if (!state->send_or_park(waiter)) {
      // Runs also when an aborted task unwinds or its frame is destroyed.
      struct Unpark {
        State* s;
        Waiter* w;
        ~Unpark() {
          if (w) s->unpark(*w);
        }
      } unpark{state.get(), &waiter};
      co_await waiter.notify->wait();
      unpark.w = nullptr;
    }
    co_return outcome(waiter);
  }

  // Fails when full or when the receiver is gone; the value comes back either way.
  Result<void, T> try_send(T value) {
    if (!this->state_) return unexpected(std::move(value));
    return this->state_->try_send(std::move(value));
  }

  // For plain and blocking-pool threads: waits for room like send().
  Result<void, T> blocking_send(T value) {
    assert(!on_worker_thread() && "blocking_send would stall a worker thread; co_await send() instead");
    if (!this->state_) return unexpected(std::move(value));
    Waiter waiter(std::move(value));
    if (!this->state_->send_or_park(waiter)) waiter.notify->blocking_wait();
    return outcome(waiter);
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> bounded_channel(std::size_t capacity);
  explicit Sender(std::shared_ptr<State> s) : detail::SenderEnd<State>(std::move(s)) {}

  static Result<void, T> outcome(Waiter& w) {
    if (w.outcome == Waiter::Outcome::Accepted) return {};
    return unexpected(std::move(*w.value));
  }
};

// Move-only; one consumer: recv(), try_recv(), blocking_recv(), close().
template <class T>
class Receiver : public detail::ReceiverEnd<detail::BoundedState<T>, T> {
  using State = detail::BoundedState<T>;

 public:
  Receiver() = default;

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> bounded_channel(std::size_t capacity);
  explicit Receiver(std::shared_ptr<State> s) : detail::ReceiverEnd<State, T>(std::move(s)) {}
};

// `capacity` values fit before a send waits; 0 is taken as 1.
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::BoundedState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace orvane::runtime
