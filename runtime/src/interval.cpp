/*
 * Hands out ticks on a fixed time grid that starts at construction, so the first tick is due at
 * once. tick() suspends until next_, poll_tick() only checks it, and both then move next_ past the
 * current time.
 */
#include "runtime/interval.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <cassert>

namespace orvane::runtime {

using Clock = std::chrono::steady_clock;

Interval::Interval(boost::asio::any_io_executor ex, Clock::duration period)
    : timer_(std::move(ex)), period_(period), next_(Clock::now()) {
  assert(period > Clock::duration::zero());
  // With asserts compiled out, a zero period would reach the division in advance().
  if (period_ <= Clock::duration::zero()) period_ = std::chrono::milliseconds(1);
}

void Interval::advance(Clock::time_point now) {
  next_ += period_;
  if (next_ <= now) {
    // Skip every tick that is already past, staying on the grid of the first tick.
    const auto behind = now - next_;
    // With a period of 10, next_ at 30 and now at 45, behind is 15, so two periods are added and
    // next_ becomes 50.
    next_ += period_ * (behind / period_ + 1);
  }
}

Task<> Interval::tick() {
  if (Clock::now() < next_) {
    timer_.expires_at(next_);
    co_await timer_.async_wait(boost::asio::use_awaitable);
  }
  advance(Clock::now());
}

bool Interval::poll_tick() {
  const auto now = Clock::now();
  if (now < next_) return false;
  advance(now);
  return true;
}

void Interval::add_ready_listener(std::shared_ptr<detail::Notify> n) {
  timer_.expires_at(next_);
  timer_.async_wait([n = std::move(n)](boost::system::error_code ec) {
    if (!ec) n->fire();
  });
}

void Interval::remove_ready_listener(const std::shared_ptr<detail::Notify>&) { timer_.cancel(); }

}  // namespace orvane::runtime
