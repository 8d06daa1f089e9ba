#pragma once
// A one-value watch channel: the sender stores a value and wakes every receiver; each receiver
// tracks which value it has seen. Used as a stop signal: watch_channel(false); a stop is send(true)
// and then dropping the sender, and a dropped sender counts as raised (see stop_raised).
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "runtime/detail/listeners.hpp"
#include "runtime/detail/notify.hpp"
#include "runtime/result.hpp"
#include "runtime/task.hpp"

namespace orvane::runtime {

// changed() failed: the sender is gone and no unseen value remains.
struct WatchClosed {
  bool operator==(const WatchClosed&) const = default;
};

namespace detail {

template <class T>
class WatchState : public ListenedState {
 public:
  explicit WatchState(T initial) : value_(std::move(initial)) {}

  void send(T v) {
    std::lock_guard lk(m_);
    value_ = std::move(v);
    ++version_;
    listeners_.fire_all();
  }
  void drop_sender() {
    std::lock_guard lk(m_);
    sender_alive_ = false;
    listeners_.fire_all();
  }
  T borrow() const {
    std::lock_guard lk(m_);
    return value_;
  }
  std::uint64_t version() const {
    std::lock_guard lk(m_);
    return version_;
  }
  bool sender_alive() const {
    std::lock_guard lk(m_);
    return sender_alive_;
  }
  // Consumes an unseen version; WatchClosed when there is none and the sender is gone; nullopt to wait.
  std::optional<Result<void, WatchClosed>> poll_changed(std::uint64_t& seen) const {
    std::lock_guard lk(m_);
    if (version_ != seen) {
      seen = version_;
      return Result<void, WatchClosed>();
    }
    if (!sender_alive_) return Result<void, WatchClosed>(unexpected(WatchClosed{}));
    return std::nullopt;
  }
  std::pair<T, std::uint64_t> borrow_with_version() const {
    std::lock_guard lk(m_);
    return {value_, version_};
  }
 private:
  T value_;
  std::uint64_t version_ = 0;
  bool sender_alive_ = true;
};

}  // namespace detail

template <class T>
class WatchReceiver;

// Move-only. Dropping it wakes every receiver.
template <class T>
class WatchSender {
 public:
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  ~WatchSender() { release(); }

  // Stores the value and wakes every receiver, even when none is waiting.
  void send(T value) {
    if (state_) state_->send(std::move(value));
  }
  T borrow() const { return state_->borrow(); }
  // The new receiver has seen the current value.
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_, state_->version()); }

 private:
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch_channel(U initial);
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) {}
  void release() {
    if (auto s = std::exchange(state_, nullptr)) s->drop_sender();
  }
  std::shared_ptr<detail::WatchState<T>> state_;
};

// Copyable: a copy has seen what the original has seen. One task uses a receiver at a time.
template <class T>
class WatchReceiver {
 public:
  T borrow() const { return state_->borrow(); }
  // Reads the current value and marks it seen.
  T borrow_and_update() {
    auto [value, version] = state_->borrow_with_version();
    seen_ = version;
    return value;
  }
  bool has_changed() const { return state_->version() != seen_; }
  // The sender is gone.
  bool is_closed() const { return !state_->sender_alive(); }

  // Returns at once when an unseen value exists, marking it seen; fails when the sender is gone
  // and nothing unseen remains.
  Task<Result<void, WatchClosed>> changed() {
    auto state = state_;
    for (;;) {
      if (auto r = state->poll_changed(seen_)) co_return *r;
      detail::ScopedListener listener(*state);
      if (auto r = state->poll_changed(seen_)) co_return *r;
      co_await listener.notify().wait();
    }
  }

  // Select's hooks.
  void add_ready_listener(std::shared_ptr<detail::Notify> n) { state_->add_ready_listener(std::move(n)); }
  void remove_ready_listener(const std::shared_ptr<detail::Notify>& n) { state_->remove_ready_listener(n); }
  std::optional<Result<void, WatchClosed>> poll_changed() { return state_->poll_changed(seen_); }

 private:
  friend class WatchSender<T>;
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch_channel(U initial);
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> s, std::uint64_t seen) : state_(std::move(s)), seen_(seen) {}
  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(state), WatchReceiver<T>(state, 0)};
}

// A stop signal is raised once true was sent or its sender is gone.
inline bool stop_raised(const WatchReceiver<bool>& rx) { return rx.is_closed() || rx.borrow(); }

}  // namespace orvane::runtime
