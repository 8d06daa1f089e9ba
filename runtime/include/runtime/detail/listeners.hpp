#pragma once
// The wake-ups registered on one primitive; the owner guards it with its own mutex.
#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime/detail/notify.hpp"

namespace orvane::runtime::detail {

class Listeners {
 public:
  void add(std::shared_ptr<Notify> n) { list_.push_back(std::move(n)); }
  void remove(const std::shared_ptr<Notify>& n) {
    auto it = std::find(list_.begin(), list_.end(), n);
    if (it != list_.end()) list_.erase(it);
  }
  // The listeners stay registered: each waiter removes its own when it stops waiting.
  void fire_all() const {
    for (const auto& n : list_) n->fire();
  }

 private:
  std::vector<std::shared_ptr<Notify>> list_;
};

// The shared state of a channel or watch: one mutex guarding its data and its waiters' listeners.
class ListenedState {
 public:
  void add_ready_listener(std::shared_ptr<Notify> n) {
    std::lock_guard lk(m_);
    listeners_.add(std::move(n));
  }
  void remove_ready_listener(const std::shared_ptr<Notify>& n) {
    std::lock_guard lk(m_);
    listeners_.remove(n);
  }

 protected:
  mutable std::mutex m_;
  Listeners listeners_;
};

// Registers a fresh Notify with a source for the life of one wait. The source offers
// add_ready_listener / remove_ready_listener; the destructor also runs when an aborted task's
// frame unwinds, so no source keeps a listener of a waiter that is gone.
template <class Source>
class ScopedListener {
 public:
  explicit ScopedListener(Source& source) : source_(source), notify_(Notify::make()) {
    source_.add_ready_listener(notify_);
  }
  ~ScopedListener() { source_.remove_ready_listener(notify_); }
  ScopedListener(const ScopedListener&) = delete;
  ScopedListener& operator=(const ScopedListener&) = delete;

  Notify& notify() { return *notify_; }

 private:
  Source& source_;
  std::shared_ptr<Notify> notify_;
};

}  // namespace orvane::runtime::detail
