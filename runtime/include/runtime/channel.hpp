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

#include "runtime/detail/listeners.hpp"
#include "runtime/detail/notify.hpp"
#include "runtime/result.hpp"
#include "runtime/task.hpp"
#include "runtime/thread_role.hpp"

namespace orvane::runtime {

enum class RecvError { Empty, Closed, Timeout };

namespace detail {

template <class T>
class BoundedState {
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
    if (--senders_ == 0) receiver_listeners_.fire_all();
  }

  // Ok, full (the value is handed back in the error with `full` set) or closed.
  Result<void, T> try_send(T v, bool& full) {
    std::lock_guard lk(m_);
    full = false;
    if (closed_) return unexpected(std::move(v));
    if (buffer_.size() >= capacity_ || !parked_.empty()) {
      full = true;
      return unexpected(std::move(v));
    }
    buffer_.push_back(std::move(v));
    receiver_listeners_.fire_all();
    return {};
  }

  // False when the waiter had to park; true when it already has its outcome.
  bool send_or_park(SendWaiter& w) {
    std::lock_guard lk(m_);
    if (closed_) {
      w.outcome = SendWaiter::Outcome::Rejected;
      return true;
    }
    if (buffer_.size() < capacity_ && parked_.empty()) {
      buffer_.push_back(std::move(*w.value));
      w.value.reset();
      w.outcome = SendWaiter::Outcome::Accepted;
      receiver_listeners_.fire_all();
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
      admit_parked();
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
    receiver_listeners_.fire_all();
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

  void add_ready_listener(std::shared_ptr<Notify> n) {
    std::lock_guard lk(m_);
    receiver_listeners_.add(std::move(n));
  }
  void remove_ready_listener(const std::shared_ptr<Notify>& n) {
    std::lock_guard lk(m_);
    receiver_listeners_.remove(n);
  }

 private:
  // A slot just freed: the longest-waiting sender's value takes it.
  void admit_parked() {
    if (parked_.empty() || buffer_.size() >= capacity_) return;
    SendWaiter* w = parked_.front();
    parked_.pop_front();
    buffer_.push_back(std::move(*w->value));
    w->value.reset();
    w->outcome = SendWaiter::Outcome::Accepted;
    w->notify->fire();
  }

  const std::size_t capacity_;
  mutable std::mutex m_;
  std::deque<T> buffer_;
  std::deque<SendWaiter*> parked_;
  std::size_t senders_ = 0;
  bool closed_ = false;
  Listeners receiver_listeners_;
};

}  // namespace detail

template <class T>
class Receiver;

// Copyable: each copy counts as a sender until it is destroyed.
template <class T>
class Sender {
 public:
  // An empty sender: every send fails.
  Sender() = default;
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) state_->add_sender();
  }
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      Sender copy(other);
      std::swap(state_, copy.state_);
    }
    return *this;
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Waits for room; the error holds the value when the receiver is gone.
  Task<Result<void, T>> send(T value) {
    auto state = state_;
    if (!state) co_return unexpected(std::move(value));
    typename State::SendWaiter waiter(std::move(value));
    if (!state->send_or_park(waiter)) {
      struct Unpark {
        State* s;
        typename State::SendWaiter* w;
        ~Unpark() {
          if (w) s->unpark(*w);
        }
      } unpark{state.get(), &waiter};
      co_await waiter.notify->wait();
      unpark.w = nullptr;
    }
    if (waiter.outcome == State::SendWaiter::Outcome::Accepted) co_return Result<void, T>();
    co_return unexpected(std::move(*waiter.value));
  }

  // Fails when full or when the receiver is gone; the value comes back either way.
  Result<void, T> try_send(T value) {
    if (!state_) return unexpected(std::move(value));
    bool full = false;
    return state_->try_send(std::move(value), full);
  }

  // For plain and blocking-pool threads: waits for room like send().
  Result<void, T> blocking_send(T value) {
    assert(!on_worker_thread() && "blocking_send would stall a worker thread; co_await send() instead");
    if (!state_) return unexpected(std::move(value));
    typename State::SendWaiter waiter(std::move(value));
    if (!state_->send_or_park(waiter)) waiter.notify->blocking_wait();
    if (waiter.outcome == State::SendWaiter::Outcome::Accepted) return {};
    return unexpected(std::move(*waiter.value));
  }

  // The receiver is gone or closed: every send fails from now on.
  bool is_closed() const { return !state_ || state_->is_closed(); }

 private:
  using State = detail::BoundedState<T>;
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> bounded_channel(std::size_t capacity);
  explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) { state_->add_sender(); }
  void release() {
    if (auto s = std::exchange(state_, nullptr)) s->drop_sender();
  }
  std::shared_ptr<State> state_;
};

// Move-only; one consumer.
template <class T>
class Receiver {
 public:
  // An empty receiver: already at its end.
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  // Drops what is still buffered and fails every waiting and later send.
  ~Receiver() { release(); }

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

  Result<T, RecvError> try_recv() {
    if (!state_) return unexpected(RecvError::Closed);
    return state_->try_recv();
  }

  // From plain threads.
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

  // Senders fail from now on; what is buffered can still be received.
  void close() {
    if (state_) state_->close();
  }

  // Select's hooks: a value or the end is ready after the listener fires.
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
  // A value (engaged inner optional), the end (empty inner optional), or not ready (nullopt).
  std::optional<std::optional<T>> poll() {
    auto r = try_recv();
    if (r) return std::optional<T>(std::move(*r));
    if (r.error() == RecvError::Closed) return std::optional<T>();
    return std::nullopt;
  }

 private:
  using State = detail::BoundedState<T>;
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> bounded_channel(std::size_t capacity);
  explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
  void release() {
    if (auto s = std::exchange(state_, nullptr)) s->drop_receiver();
  }
  std::shared_ptr<State> state_;
};

// `capacity` values fit before a send waits; 0 is taken as 1.
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::BoundedState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace orvane::runtime
