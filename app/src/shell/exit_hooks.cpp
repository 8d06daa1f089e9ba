/*
 * Keeps named exit hooks and runs them in the order they were added, with one time limit for all
 * of them together. The caller waits on a counter that the hook thread raises, and gets back the
 * names of the hooks not finished in time.
 */
#include <condition_variable>
#include <exception>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "app/desktop.hpp"
#include "startup/logger.hpp"

namespace orvane::app {

void ExitHooks::add(std::string name, std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  hooks_.push_back({std::move(name), std::move(hook)});
}

std::vector<std::string> ExitHooks::run(std::chrono::milliseconds limit) {
  std::vector<Hook> hooks;
  {
    std::lock_guard lock(mutex_);
    // Copied so that the mutex is free while the hooks run; a hook added later is not part of this
    // run.
    hooks = hooks_;
  }
  struct Progress {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t done = 0;
  };
  // Shared with the hook thread, which may still count after this function has returned.
  auto progress = std::make_shared<Progress>();
  std::vector<std::string> names;
  for (const Hook& hook : hooks) names.push_back(hook.name);
  // The hooks run on a thread of their own, which a stuck hook may keep: the process ends without it.
  std::thread([progress, hooks = std::move(hooks)] {
    for (const Hook& hook : hooks) {
      try {
        hook.run();
      } catch (const std::exception& e) {
        log_error(fmt::format("exit hook {} failed: {}", hook.name, e.what()));
      }
      std::lock_guard lock(progress->mutex);
      ++progress->done;
      progress->changed.notify_all();
    }
  }).detach();
  std::unique_lock lock(progress->mutex);
  progress->changed.wait_for(lock, limit, [&] { return progress->done == names.size(); });
  // The hooks run in order, so the count is also the index of the first unfinished one: with three
  // hooks and done at 1, the last two names are returned.
  std::vector<std::string> unfinished(names.begin() + static_cast<std::ptrdiff_t>(progress->done), names.end());
  if (!unfinished.empty()) {
    log_error(fmt::format("exit hook {} did not finish within {} ms; exiting without it", unfinished.front(),
                          limit.count()));
  }
  return unfinished;
}

}  // namespace orvane::app
