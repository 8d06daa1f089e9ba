#include "runtime/detail/task_registry.hpp"

#include <algorithm>

namespace orvane::runtime::detail {

namespace {
bool gone(const std::weak_ptr<JoinStateBase>& w) {
  auto s = w.lock();
  return !s || s->finished();
}
}  // namespace

void TaskRegistry::add(const std::shared_ptr<JoinStateBase>& task) {
  std::lock_guard lk(m_);
  if (tasks_.size() >= purge_at_) {
    std::erase_if(tasks_, gone);
    purge_at_ = std::max<std::size_t>(64, tasks_.size() * 2);
  }
  tasks_.push_back(task);
}

std::size_t TaskRegistry::abort_all() {
  std::vector<std::shared_ptr<JoinStateBase>> running;
  {
    std::lock_guard lk(m_);
    std::erase_if(tasks_, gone);
    for (const auto& w : tasks_) {
      if (auto s = w.lock()) running.push_back(std::move(s));
    }
  }
  // Outside the lock: an abort may end a task at once, and its end may spawn another.
  for (const auto& s : running) s->request_abort();
  return running.size();
}

}  // namespace orvane::runtime::detail
