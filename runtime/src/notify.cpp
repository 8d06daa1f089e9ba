#include "runtime/detail/notify.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <cassert>

namespace orvane::runtime::detail {

void Notify::fire() {
  UniqueFunction<void(bool)> resume;
  {
    std::lock_guard lk(m_);
    if (fired_) return;
    fired_ = true;
    resume = std::move(pending_);
    cv_.notify_all();
  }
  if (resume) resume(true);
}

bool Notify::fired() const {
  std::lock_guard lk(m_);
  return fired_;
}

void Notify::cancel() {
  UniqueFunction<void(bool)> resume;
  {
    std::lock_guard lk(m_);
    resume = std::move(pending_);
  }
  if (resume) resume(false);
}

Task<void> Notify::wait() {
  if (fired()) co_return;
  // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
  auto initiation = [self = shared_from_this()](auto handler) {
    auto ex = boost::asio::get_associated_executor(handler);
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    std::unique_lock lk(self->m_);
    if (self->fired_) {
      lk.unlock();
      boost::asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(true); });
      return;
    }
    assert(!self->pending_ && "a Notify has one waiter at a time");
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<Notify>(self)](boost::asio::cancellation_type) {
        if (auto n = weak.lock()) n->cancel();
      });
    }
    // The task always resumes through its own executor, never inside fire(): fire() may run
    // on another thread, under another primitive's lock.
    self->pending_ = [h = std::move(handler), ex, slot](bool ok) mutable {
      boost::asio::post(ex, [h = std::move(h), slot, ok]() mutable {
        if (slot.is_connected()) slot.clear();
        std::move(h)(ok);
      });
    };
  };
  const bool fired =
      co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(bool)>(std::move(initiation),
                                                                                              boost::asio::use_awaitable);
  // An abort that raced with the wake-up still ends the task here, at the suspension point it was
  // aimed at, and not at some later one after code that should have been skipped.
  const auto state = co_await boost::asio::this_coro::cancellation_state;
  if (!fired || state.cancelled() != boost::asio::cancellation_type::none) {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
}

void Notify::blocking_wait() {
  std::unique_lock lk(m_);
  cv_.wait(lk, [&] { return fired_; });
}

bool Notify::blocking_wait_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lk(m_);
  return cv_.wait_until(lk, deadline, [&] { return fired_; });
}

}  // namespace orvane::runtime::detail
