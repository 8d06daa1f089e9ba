#pragma once
// A periodic timer: the first tick is at once, then one every period. Ticks missed while nobody
// waited are skipped (the next tick stays on the original schedule), never delivered as a burst.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>

#include "runtime/detail/notify.hpp"
#include "runtime/task.hpp"

namespace orvane::runtime {

// One task uses an interval at a time.
class Interval {
 public:
  Interval(boost::asio::any_io_executor ex, std::chrono::steady_clock::duration period);

  Task<> tick();

  std::chrono::steady_clock::time_point next_tick() const { return next_; }

  // Select's hooks: the listener fires when the next tick is due.
  void add_ready_listener(std::shared_ptr<detail::Notify> n);
  void remove_ready_listener(const std::shared_ptr<detail::Notify>& n);
  // True (and the tick consumed) when a tick is due.
  bool poll_tick();

 private:
  void advance(std::chrono::steady_clock::time_point now);

  boost::asio::steady_timer timer_;
  std::chrono::steady_clock::duration period_;
  std::chrono::steady_clock::time_point next_;
};

}  // namespace orvane::runtime
