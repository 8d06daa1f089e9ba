#pragma once
// The tasks spawned on one execution context. At shutdown the runtime aborts the ones still running
// and lets them unwind normally: a task suspended in one of our own waits is not owned by the
// io_context, so destroying the context alone would neither end nor free it.
#include <boost/asio/execution_context.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace orvane::runtime::detail {

class JoinStateBase {
 public:
  virtual ~JoinStateBase() = default;
  virtual void request_abort() = 0;
  virtual bool finished() const = 0;
};

class TaskRegistry : public boost::asio::execution_context::service {
 public:
  using key_type = TaskRegistry;
  inline static boost::asio::execution_context::id id;

  explicit TaskRegistry(boost::asio::execution_context& ctx) : boost::asio::execution_context::service(ctx) {}

  void add(const std::shared_ptr<JoinStateBase>& task);
  // Aborts every task still running; returns how many there were.
  std::size_t abort_all();

 private:
  void shutdown() override {}

  std::mutex m_;
  std::vector<std::weak_ptr<JoinStateBase>> tasks_;
  std::size_t purge_at_ = 64;
};

}  // namespace orvane::runtime::detail
