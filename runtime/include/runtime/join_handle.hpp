#pragma once
// Handles of spawned tasks and blocking jobs: abort, await the end, or wait for it from a plain thread.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <cassert>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "runtime/detail/listeners.hpp"
#include "runtime/detail/task_registry.hpp"
#include "runtime/result.hpp"
#include "runtime/task.hpp"
#include "runtime/thread_role.hpp"

namespace orvane::runtime {

// Why a task or blocking job gave no value: it was aborted, or an exception escaped it.
struct JoinError {
  enum class Kind { Cancelled, Failed };
  Kind kind = Kind::Failed;
  std::string message;

  bool is_cancelled() const { return kind == Kind::Cancelled; }
  // The text callers show: "Task join error: {message}".
  std::string to_string() const { return "Task join error: " + message; }
  bool operator==(const JoinError&) const = default;
};

namespace detail {

template <class T>
class JoinState final : public JoinStateBase {
 public:
  using Outcome = Result<T, JoinError>;

  void finish(Outcome outcome) {
    std::function<void()> hook;
    std::lock_guard lk(m_);
    if (finished_.load()) return;
    outcome_.emplace(std::move(outcome));
    finished_.store(true);
    listeners_.fire_all();
    // The hook holds the task's strand, which must not outlive the runtime with a handle that does.
    hook = std::move(abort_hook_);
  }
  bool finished() const override { return finished_.load(); }

  // The outcome once finished; the first caller takes it, later ones get an error.
  std::optional<Outcome> take() {
    std::lock_guard lk(m_);
    if (!finished_.load()) return std::nullopt;
    if (!outcome_) return Outcome(unexpected(JoinError{JoinError::Kind::Failed, "task result already taken"}));
    std::optional<Outcome> out(std::move(outcome_));
    outcome_.reset();
    return out;
  }

  void add_ready_listener(std::shared_ptr<Notify> n) {
    std::lock_guard lk(m_);
    listeners_.add(n);
    if (finished_.load()) n->fire();
  }
  void remove_ready_listener(const std::shared_ptr<Notify>& n) {
    std::lock_guard lk(m_);
    listeners_.remove(n);
  }

  // Set once, before the state is shared.
  void set_abort_hook(std::function<void()> hook) { abort_hook_ = std::move(hook); }
  void request_abort() override {
    if (abort_requested_.exchange(true)) return;
    std::function<void()> hook;
    {
      std::lock_guard lk(m_);
      hook = abort_hook_;
    }
    if (hook) hook();
  }
  bool abort_requested() const { return abort_requested_.load(); }

 private:
  mutable std::mutex m_;
  std::atomic<bool> finished_{false};
  std::atomic<bool> abort_requested_{false};
  std::optional<Outcome> outcome_;
  Listeners listeners_;
  std::function<void()> abort_hook_;
};

inline std::string describe_exception(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Owned by a task's completion handler or a blocking job: whichever way the work ends, even when
// its handler is destroyed unrun at shutdown, the handle learns of it and no joiner waits forever.
template <class T>
class Completer {
 public:
  explicit Completer(std::shared_ptr<JoinState<T>> state) : state_(std::move(state)) {}
  Completer(Completer&&) noexcept = default;
  Completer& operator=(Completer&&) noexcept = default;
  ~Completer() {
    if (state_) state_->finish(unexpected(JoinError{JoinError::Kind::Cancelled, "the runtime dropped the task before it ended"}));
  }

  JoinState<T>& state() { return *state_; }

  template <class... V>
  void succeed(V&&... v) {
    if constexpr (std::is_void_v<T>) {
      static_assert(sizeof...(V) == 0);
      take()->finish(Result<void, JoinError>());
    } else {
      take()->finish(Result<T, JoinError>(std::forward<V>(v)...));
    }
  }
  void fail(const std::exception_ptr& e) {
    auto s = take();
    if (s->abort_requested()) {
      s->finish(unexpected(JoinError{JoinError::Kind::Cancelled, "task was cancelled"}));
    } else {
      s->finish(unexpected(JoinError{JoinError::Kind::Failed, describe_exception(e)}));
    }
  }
  void cancel() { take()->finish(unexpected(JoinError{JoinError::Kind::Cancelled, "task was cancelled"})); }
  // The work has already stored its outcome.
  void release() { take(); }

 private:
  std::shared_ptr<JoinState<T>> take() { return std::exchange(state_, nullptr); }
  std::shared_ptr<JoinState<T>> state_;
};

// co_spawn needs a default-constructible result, which Result is not: the task's value goes straight
// into the state and the spawned coroutine itself yields nothing.
template <class T>
Task<void> run_into(Task<T> task, std::shared_ptr<JoinState<T>> state) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    state->finish(Result<void, JoinError>());
  } else {
    state->finish(Result<T, JoinError>(co_await std::move(task)));
  }
}

}  // namespace detail

// Move-only. Dropping it leaves the work running. An aborted task is cancelled at its next
// suspension point and skips everything after it; a blocking job is skipped only if it has not
// started yet (a running one cannot be interrupted).
template <class T>
class JoinHandle {
 public:
  using Outcome = Result<T, JoinError>;

  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::JoinState<T>> state) : state_(std::move(state)) {}
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept = default;
  JoinHandle(const JoinHandle&) = delete;
  JoinHandle& operator=(const JoinHandle&) = delete;

  bool valid() const { return state_ != nullptr; }
  void abort() {
    if (state_) state_->request_abort();
  }
  bool is_finished() const { return state_ && state_->finished(); }

  Task<Outcome> join() {
    auto state = state_;
    if (!state) co_return empty_handle();
    for (;;) {
      if (auto out = state->take()) co_return std::move(*out);
      detail::ScopedListener listener(*state);
      if (auto out = state->take()) co_return std::move(*out);
      co_await listener.notify().wait();
    }
  }

  // nullopt when the work is still running after `timeout`; the handle can be joined again later.
  Task<std::optional<Outcome>> join_for(std::chrono::milliseconds timeout) {
    auto state = state_;
    if (!state) co_return empty_handle();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (;;) {
      if (auto out = state->take()) co_return std::move(*out);
      if (std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
      detail::ScopedListener listener(*state);
      timer.expires_at(deadline);
      timer.async_wait([n = listener.notify().shared_from_this()](boost::system::error_code ec) {
        if (!ec) n->fire();
      });
      co_await listener.notify().wait();
      timer.cancel();
    }
  }

  // From a blocking-pool or plain thread only.
  Outcome blocking_join() {
    assert(!on_worker_thread() && "blocking_join would stall a worker thread");
    auto state = state_;
    if (!state) return empty_handle();
    for (;;) {
      if (auto out = state->take()) return std::move(*out);
      detail::ScopedListener listener(*state);
      listener.notify().blocking_wait();
    }
  }

 private:
  static Outcome empty_handle() { return unexpected(JoinError{JoinError::Kind::Failed, "empty join handle"}); }
  std::shared_ptr<detail::JoinState<T>> state_;
};

// Runs `task` as a task of its own on `ex` (on a strand of its own: a task never runs on two threads at once).
template <class T>
JoinHandle<T> spawn(boost::asio::any_io_executor ex, Task<T> task) {
  auto strand = boost::asio::make_strand(ex);
  auto state = std::make_shared<detail::JoinState<T>>();
  // The signal lives with the completion handler, not with the handle: what it holds (the strand)
  // must go when the task ends, even when a handle outlives the runtime. It is touched only on the
  // task's strand, where the task's end also runs, so an abort after the end finds it gone.
  auto signal = std::make_shared<boost::asio::cancellation_signal>();
  state->set_abort_hook([weak = std::weak_ptr<boost::asio::cancellation_signal>(signal), strand] {
    boost::asio::post(strand, [weak] {
      if (auto s = weak.lock()) s->emit(boost::asio::cancellation_type::terminal);
    });
  });
  auto slot = signal->slot();
  auto on_end = [completer = detail::Completer<T>(state), signal = std::move(signal)](std::exception_ptr e) mutable {
    if (e) {
      completer.fail(e);
    } else {
      completer.release();
    }
  };
  boost::asio::use_service<detail::TaskRegistry>(boost::asio::query(ex, boost::asio::execution::context)).add(state);
  boost::asio::co_spawn(strand, detail::run_into(std::move(task), state),
                        boost::asio::bind_cancellation_slot(slot, std::move(on_end)));
  return JoinHandle<T>(std::move(state));
}

}  // namespace orvane::runtime
