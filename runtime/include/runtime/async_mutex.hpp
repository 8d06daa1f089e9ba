#pragma once
// A mutex that tasks lock with co_await and blocking-pool threads lock with blocking_lock; one queue,
// granted strictly in arrival order across both kinds of waiter. The lock is handed to the next
// waiter on unlock, so nobody can overtake the queue.
#include <cassert>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "runtime/detail/notify.hpp"
#include "runtime/task.hpp"
#include "runtime/thread_role.hpp"

namespace orvane::runtime {

template <class T>
class AsyncMutex;

// Move-only; unlocks when destroyed.
template <class T>
class MutexGuard {
 public:
  MutexGuard(MutexGuard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
  MutexGuard& operator=(MutexGuard&& other) noexcept {
    if (this != &other) {
      unlock();
      mutex_ = std::exchange(other.mutex_, nullptr);
    }
    return *this;
  }
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;
  ~MutexGuard() { unlock(); }

  T& operator*() const {
    assert(mutex_);
    return mutex_->value_;
  }
  T* operator->() const {
    assert(mutex_);
    return &mutex_->value_;
  }
  void unlock() {
    if (auto* m = std::exchange(mutex_, nullptr)) m->release();
  }
  bool owns_lock() const { return mutex_ != nullptr; }

 private:
  friend class AsyncMutex<T>;
  explicit MutexGuard(AsyncMutex<T>* m) : mutex_(m) {}
  AsyncMutex<T>* mutex_;
};

// Not movable: guards and queued waiters point at it. A task still queued when the runtime is
// destroyed leaves the queue as its frame is destroyed, so the mutex must outlive the runtime.
template <class T = std::monostate>
class AsyncMutex {
 public:
  explicit AsyncMutex(T init = {}) : value_(std::move(init)) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  Task<MutexGuard<T>> lock() {
    Waiter waiter;
    if (enqueue(waiter)) co_return MutexGuard<T>(this);
    // Aborted while queued, or destroyed with the runtime: leave the queue, or pass on a lock that
    // was granted but never taken.
    struct Leave {
      AsyncMutex* m;
      Waiter* w;
      ~Leave() {
        if (w) m->leave(*w);
      }
    } leave{this, &waiter};
    co_await waiter.notify->wait();
    leave.w = nullptr;
    co_return MutexGuard<T>(this);
  }

  // On blocking-pool or plain threads only.
  MutexGuard<T> blocking_lock() {
    assert(!on_worker_thread() && "blocking_lock would stall a worker thread; co_await lock() instead");
    Waiter waiter;
    if (!enqueue(waiter)) waiter.notify->blocking_wait();
    return MutexGuard<T>(this);
  }

  // Waiters in the queue now.
  std::size_t queued() const {
    std::lock_guard lk(m_);
    return queue_.size();
  }

  std::optional<MutexGuard<T>> try_lock() {
    std::lock_guard lk(m_);
    if (locked_) return std::nullopt;
    locked_ = true;
    return MutexGuard<T>(this);
  }

 private:
  friend class MutexGuard<T>;

  struct Waiter {
    std::shared_ptr<detail::Notify> notify = detail::Notify::make();
    bool granted = false;
  };

  // True when the lock was free and is now ours; otherwise the waiter is queued.
  bool enqueue(Waiter& w) {
    std::lock_guard lk(m_);
    if (!locked_) {
      locked_ = true;
      return true;
    }
    queue_.push_back(&w);
    return false;
  }

  void leave(Waiter& w) {
    {
      std::lock_guard lk(m_);
      if (!w.granted) {
        std::erase(queue_, &w);
        return;
      }
    }
    release();
  }

  void release() {
    std::lock_guard lk(m_);
    assert(locked_);
    if (queue_.empty()) {
      locked_ = false;
      return;
    }
    Waiter* next = queue_.front();
    queue_.pop_front();
    next->granted = true;
    next->notify->fire();
  }

  mutable std::mutex m_;
  bool locked_ = false;
  std::deque<Waiter*> queue_;
  T value_;
};

}  // namespace orvane::runtime
