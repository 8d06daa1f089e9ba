#pragma once
// Registering a command that runs as a task of the shared runtime. The dispatcher hands the whole call to a new
// task and returns at once; the task converts the arguments, runs the body and answers from a worker thread.
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "app/commands/dispatcher.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace orvane::app {

namespace detail {

template <class T>
struct IsTask : std::false_type {};
template <class T, class E>
struct IsTask<boost::asio::awaitable<T, E>> : std::true_type {};

template <class F, std::size_t N>
runtime::Task<void> run_task_command(std::shared_ptr<const F> body, std::shared_ptr<const ManagedState> provided,
                                     Keys<N> keys, CommandContext ctx, nlohmann::json args, Reply reply) {
  using Sig = CommandSignature<F, N>;
  using R = typename Sig::result;
  auto call = prepare_call<Sig>(*provided, ctx, args, keys);
  if (!call) {
    reply(runtime::unexpected(std::move(call).error()));
    co_return;
  }
  // The needs and arguments live in this frame until the body's task has ended, so a body may take them by
  // reference. A library exception escaping a body would leave the page's call hanging; its text becomes
  // the answer.
  try {
    if constexpr (IsTask<R>::value) {
      if constexpr (std::is_void_v<typename R::value_type>) {
        co_await call_body<Sig>(*body, call->first, call->second);
        reply(nlohmann::ordered_json(nullptr));
      } else {
        reply(to_answer(co_await call_body<Sig>(*body, call->first, call->second)));
      }
    } else if constexpr (std::is_void_v<R>) {
      call_body<Sig>(*body, call->first, call->second);
      reply(nlohmann::ordered_json(nullptr));
    } else {
      reply(to_answer(call_body<Sig>(*body, call->first, call->second)));
    }
  } catch (const boost::system::system_error& e) {
    // The runtime aborts the tasks still waiting when it shuts down.
    if (e.code() == boost::asio::error::operation_aborted) {
      reply(runtime::unexpected("command " + std::string(ctx.command()) + " was cancelled"));
    } else {
      reply(runtime::unexpected(body_failed(ctx.command(), e)));
    }
  } catch (const std::exception& e) {
    reply(runtime::unexpected(body_failed(ctx.command(), e)));
  }
}

}  // namespace detail

// body(Needs..., Args...) as for Dispatcher::add_inline, returning its answer directly or as a runtime::Task of
// it. The needs may also ask for the `runtime::Runtime&` the task runs on. A body that may block does its
// blocking work on the runtime's blocking pool, never in the task itself.
template <std::size_t N, class F>
runtime::Result<void, std::string> add_task(Dispatcher& dispatcher, std::string_view name, Keys<N> keys, F body,
                                            std::shared_ptr<const ManagedState> provided = nullptr) {
  runtime::Runtime* rt = dispatcher.runtime();
  if (rt == nullptr) return runtime::unexpected("command " + std::string(name) + " needs a runtime to run as a task");
  if (!provided) {
    auto own = std::make_shared<ManagedState>();
    own->manage(std::shared_ptr<runtime::Runtime>(rt, [](runtime::Runtime*) {}));
    provided = std::move(own);
  }
  auto shared = std::make_shared<const F>(std::move(body));
  return dispatcher.register_command(
      name, Runs::task,
      [rt, shared, provided = std::move(provided), keys](CommandContext ctx, nlohmann::json args, Reply reply) {
        // The handle is dropped: the task runs on and answers through its reply.
        (void)rt->spawn(
            detail::run_task_command(shared, provided, keys, std::move(ctx), std::move(args), std::move(reply)));
      });
}

}  // namespace orvane::app
