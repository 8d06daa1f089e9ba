#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include "runtime/detail/unique_function.hpp"

namespace orvane::runtime::detail {

// Threads are detached and each holds the pool alive, so a job that outlives the runtime's
// shutdown wait never touches freed memory.
class BlockingPool : public std::enable_shared_from_this<BlockingPool> {
 public:
  using Job = UniqueFunction<void()>;

  BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive);

  // After shutdown the job is destroyed unrun.
  void submit(Job job);
  // Drops the queued jobs, then waits up to `timeout` for the running ones.
  void shutdown(std::chrono::milliseconds timeout);
  std::size_t thread_count() const;

 private:
  void run_thread();

  const std::size_t max_threads_;
  const std::chrono::milliseconds keep_alive_;
  mutable std::mutex m_;
  std::condition_variable work_cv_;
  std::condition_variable exit_cv_;
  std::deque<Job> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace orvane::runtime::detail
