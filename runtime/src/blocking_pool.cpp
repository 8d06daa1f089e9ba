#include "blocking_pool.hpp"

#include <system_error>
#include <thread>
#include <utility>

#include "runtime/thread_role.hpp"

namespace orvane::runtime::detail {

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive)
    : max_threads_(max_threads == 0 ? 1 : max_threads), keep_alive_(keep_alive) {}

void BlockingPool::submit(Job job) {
  std::unique_lock lk(m_);
  if (stopping_) {
    lk.unlock();
    return;  // `job` is destroyed here, outside the lock: its handle reports the cancellation
  }
  queue_.push_back(std::move(job));
  if (queue_.size() <= idle_) {
    work_cv_.notify_one();
    return;
  }
  if (threads_ >= max_threads_) return;  // queued until a thread frees up
  ++threads_;
  lk.unlock();
  try {
    std::thread([self = shared_from_this()] { self->run_thread(); }).detach();
  } catch (const std::system_error&) {
    // Out of threads: the job waits for a running thread; with none at all it is dropped, and its
    // handle reports that rather than waiting forever.
    Job orphan;
    lk.lock();
    if (--threads_ == 0 && !queue_.empty()) {
      orphan = std::move(queue_.back());
      queue_.pop_back();
    }
    lk.unlock();
  }
}

void BlockingPool::run_thread() {
  set_thread_role(ThreadRole::Blocking);
  std::unique_lock lk(m_);
  for (;;) {
    if (queue_.empty() && !stopping_) {
      ++idle_;
      const bool woke = work_cv_.wait_for(lk, keep_alive_, [&] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woke) break;  // idle for keep_alive_: retire
    }
    if (queue_.empty()) break;  // stopping
    Job job = std::move(queue_.front());
    queue_.pop_front();
    lk.unlock();
    job();  // jobs catch their own exceptions
    job = Job();
    lk.lock();
  }
  --threads_;
  exit_cv_.notify_all();
}

void BlockingPool::shutdown(std::chrono::milliseconds timeout) {
  std::deque<Job> dropped;
  std::unique_lock lk(m_);
  stopping_ = true;
  dropped.swap(queue_);
  work_cv_.notify_all();
  lk.unlock();
  dropped.clear();
  lk.lock();
  exit_cv_.wait_for(lk, timeout, [&] { return threads_ == 0; });
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lk(m_);
  return threads_;
}

}  // namespace orvane::runtime::detail
