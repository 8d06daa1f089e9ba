#pragma once
// The shared asynchronous runtime: worker threads that run tasks, and a blocking pool for work that
// may block (broker calls, file and database work). The pool grows a thread whenever every thread is
// busy, up to max_blocking_threads, and idle threads retire after blocking_keep_alive: a job that
// holds its thread for the life of a connection never starves the short jobs behind it.
#include <boost/asio/any_io_executor.hpp>
#include <cassert>
#include <chrono>
#include <cstddef>
#include <exception>
#include <future>
#include <memory>
#include <type_traits>
#include <utility>

#include "runtime/detail/unique_function.hpp"
#include "runtime/join_handle.hpp"
#include "runtime/task.hpp"
#include "runtime/thread_role.hpp"

namespace orvane::runtime {

struct RuntimeOptions {
  std::size_t worker_threads = 4;
  std::size_t max_blocking_threads = 512;
  std::chrono::milliseconds blocking_keep_alive{10'000};
  // How long the destructor waits for blocking jobs that are still running; jobs that outlive it
  // are left to finish on their own threads.
  std::chrono::milliseconds shutdown_timeout{5'000};
};

class Runtime {
 public:
  using Options = RuntimeOptions;

  explicit Runtime(Options options = {});
  // Aborts the tasks still running and lets them unwind, drops blocking jobs that have not started
  // (their handles report Cancelled), waits for running jobs (each wait up to shutdown_timeout),
  // then stops and joins the workers.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::any_io_executor executor();

  template <class T>
  JoinHandle<T> spawn(Task<T> task) {
    return runtime::spawn(executor(), std::move(task));
  }

  // Runs `f` on the blocking pool; an exception escaping it reads as JoinError::Kind::Failed.
  template <class F>
  JoinHandle<std::invoke_result_t<std::decay_t<F>&>> spawn_blocking(F&& f) {
    using R = std::invoke_result_t<std::decay_t<F>&>;
    auto state = std::make_shared<detail::JoinState<R>>();
    submit_blocking([completer = detail::Completer<R>(state), fn = std::decay_t<F>(std::forward<F>(f))]() mutable {
      if (completer.state().abort_requested()) return completer.cancel();
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
          completer.succeed();
        } else {
          completer.succeed(fn());
        }
      } catch (...) {
        completer.fail(std::current_exception());
      }
    });
    return JoinHandle<R>(std::move(state));
  }

  // From a thread that is not a worker: runs `task` to its end and returns its value or rethrows.
  template <class T>
  T block_on(Task<T> task) {
    assert(!on_worker_thread() && "block_on would deadlock a worker thread");
    std::promise<T> promise;
    auto future = promise.get_future();
    // The promise lives in the task: if the runtime ends first, the future breaks instead of
    // waiting forever.
    spawn([](Task<T> inner, std::promise<T> done) -> Task<void> {
      try {
        if constexpr (std::is_void_v<T>) {
          co_await std::move(inner);
          done.set_value();
        } else {
          done.set_value(co_await std::move(inner));
        }
      } catch (...) {
        done.set_exception(std::current_exception());
      }
    }(std::move(task), std::move(promise)));
    return future.get();
  }

  static bool on_blocking_thread() { return runtime::on_blocking_thread(); }
  static bool on_worker_thread() { return runtime::on_worker_thread(); }

  // Threads the blocking pool holds now, busy or idle.
  std::size_t blocking_thread_count() const;

 private:
  void submit_blocking(detail::UniqueFunction<void()> job);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::runtime
