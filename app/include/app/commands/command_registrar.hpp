#pragma once
// The one way to add a command: a function whose leading parameters say what it needs (the shared state, the
// event sink, the runtime, a group's own services...) and whose last parameters are its arguments, plus one
// line here.
//
//   runtime::Task<Answer> refresh(runtime::Runtime& rt, SharedAppState& state, core::EventSink& sink);
//   ...
//   CommandRegistrar r(dispatcher);
//   r.provide(lifecycle);                                  // a value handed to every body that asks for it
//   r.task("refresh", refresh);
//   r.task("switch_account", Keys{"accountId"}, switch_account_command);
//   return r.result();                                     // the first failure, if any
//
// After a failed registration the registrar registers nothing more, so the first error is the one reported.
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "app/commands/dispatcher.hpp"
#include "app/commands/task_command.hpp"
#include "runtime/result.hpp"

namespace orvane::app {

class CommandRegistrar {
 public:
  explicit CommandRegistrar(Dispatcher& dispatcher) : dispatcher_(dispatcher) {
    if (auto* rt = dispatcher.runtime())
      provided_->manage(std::shared_ptr<runtime::Runtime>(rt, [](runtime::Runtime*) {}));
  }

  // Handed to the bodies registered from now on that take a T& or a std::shared_ptr<T>, before the managed
  // state is asked.
  template <class T>
  CommandRegistrar& provide(std::shared_ptr<T> value) {
    provided_->manage(std::move(value));
    return *this;
  }

  template <std::size_t N, class F>
  CommandRegistrar& task(std::string_view name, Keys<N> keys, F body) {
    if (result_) result_ = add_task(dispatcher_, name, keys, std::move(body), provided_);
    return *this;
  }
  template <class F>
  CommandRegistrar& task(std::string_view name, F body) {
    return task(name, Keys{}, std::move(body));
  }

  template <std::size_t N, class F>
  CommandRegistrar& inline_body(std::string_view name, Keys<N> keys, F body) {
    if (result_) result_ = dispatcher_.add_inline(name, keys, std::move(body), provided_);
    return *this;
  }
  template <class F>
  CommandRegistrar& inline_body(std::string_view name, F body) {
    return inline_body(name, Keys{}, std::move(body));
  }

  // Ends registration early with an error of the caller's own (a group whose services are missing).
  CommandRegistrar& fail(std::string error) {
    if (result_) result_ = runtime::unexpected(std::move(error));
    return *this;
  }

  Dispatcher& dispatcher() const { return dispatcher_; }
  runtime::Runtime* runtime() const { return dispatcher_.runtime(); }
  const runtime::Result<void, std::string>& result() const { return result_; }

 private:
  Dispatcher& dispatcher_;
  std::shared_ptr<ManagedState> provided_ = std::make_shared<ManagedState>();
  runtime::Result<void, std::string> result_;
};

// One group's registration on a registrar of its own, for a dispatcher that serves only that group:
// register_group(dispatcher, register_trading_refresh_commands).
template <class Group, class... A>
runtime::Result<void, std::string> register_group(Dispatcher& dispatcher, Group group, A&&... services) {
  CommandRegistrar r(dispatcher);
  group(r, std::forward<A>(services)...);
  return r.result();
}

}  // namespace orvane::app
