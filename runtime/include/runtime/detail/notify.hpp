#pragma once
// A one-shot wake-up that one waiter awaits (from a task or a plain thread) and anyone fires.
// Every waiting primitive is built on it: the waiter subscribes a Notify, checks its condition,
// and only then waits, so a wake-up between check and wait is never lost. A task cancelled while
// it waits leaves the wait with boost::system::system_error(operation_aborted).
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "runtime/detail/unique_function.hpp"
#include "runtime/task.hpp"

namespace orvane::runtime::detail {

class Notify : public std::enable_shared_from_this<Notify> {
 public:
  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  static std::shared_ptr<Notify> make() { return std::make_shared<Notify>(); }

  // Thread-safe; firing twice is the same as once.
  void fire();
  bool fired() const;

  // At most one waiter at a time. Returns at once when already fired.
  Task<void> wait();
  void blocking_wait();
  // False on timeout.
  bool blocking_wait_until(std::chrono::steady_clock::time_point deadline);

 private:
  void cancel();

  mutable std::mutex m_;
  std::condition_variable cv_;
  bool fired_ = false;
  // The suspended task's resumption; called with true when fired, false when cancelled.
  UniqueFunction<void(bool)> pending_;
};

}  // namespace orvane::runtime::detail
