#include "runtime/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cassert>
#include <cstdio>
#include <thread>
#include <vector>

#include "blocking_pool.hpp"
#include "runtime/detail/task_registry.hpp"

namespace orvane::runtime {

struct Runtime::Impl {
  explicit Impl(const Options& o)
      : options(o),
        ctx(static_cast<int>(o.worker_threads == 0 ? 1 : o.worker_threads)),
        guard(ctx.get_executor()),
        pool(std::make_shared<detail::BlockingPool>(o.max_blocking_threads, o.blocking_keep_alive)) {}

  Options options;
  boost::asio::io_context ctx;  // declared first: destroyed last, after every thread that runs it
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
  std::shared_ptr<detail::BlockingPool> pool;
  std::vector<std::thread> workers;
};

Runtime::Runtime(Options options) : impl_(std::make_unique<Impl>(options)) {
  const std::size_t n = options.worker_threads == 0 ? 1 : options.worker_threads;
  impl_->workers.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    impl_->workers.emplace_back([ctx = &impl_->ctx] {
      detail::set_thread_role(detail::ThreadRole::Worker);
      for (;;) {
        try {
          ctx->run();
          return;
        } catch (const std::exception& e) {
          // Spawned tasks catch their own exceptions; this is a detached handler that threw.
          std::fprintf(stderr, "runtime: a handler threw: %s\n", e.what());
        } catch (...) {
          std::fprintf(stderr, "runtime: a handler threw\n");
        }
      }
    });
  }
}

Runtime::~Runtime() {
  assert(!on_worker_thread() && "a runtime cannot be destroyed from one of its own workers");
  // Tasks first, through their normal cancellation path: their end frees the locks and channels
  // that blocking jobs may be waiting on.
  auto& tasks = boost::asio::use_service<detail::TaskRegistry>(impl_->ctx);
  const auto deadline = std::chrono::steady_clock::now() + impl_->options.shutdown_timeout;
  while (tasks.abort_all() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Blocking jobs next, while the workers still run: a job may be waiting for a task (a lock it
  // holds, a channel it feeds) and would never finish without them.
  impl_->pool->shutdown(impl_->options.shutdown_timeout);
  impl_->guard.reset();
  impl_->ctx.stop();
  for (auto& t : impl_->workers) t.join();
}

boost::asio::any_io_executor Runtime::executor() { return impl_->ctx.get_executor(); }

std::size_t Runtime::blocking_thread_count() const { return impl_->pool->thread_count(); }

void Runtime::submit_blocking(detail::UniqueFunction<void()> job) { impl_->pool->submit(std::move(job)); }

}  // namespace orvane::runtime
