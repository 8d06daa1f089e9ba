#pragma once
// Registering a command that runs as a task of the shared runtime. The dispatcher hands the whole call to a new
// task and returns at once; the task converts the arguments, runs the body and answers from a worker thread.
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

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
runtime::Task<void> run_task_command(std::shared_ptr<const F> body, Keys<N> keys, CommandContext ctx,
                                     nlohmann::json args, Reply reply) {
  using Args = typename BodyTraits<F>::args;
  auto converted = read_args<Args>(ctx.command(), args, keys, std::make_index_sequence<std::tuple_size_v<Args>>{});
  if (!converted) {
    reply(runtime::unexpected(std::move(converted).error()));
    co_return;
  }
  // A library exception escaping a body would leave the page's call hanging; its text becomes the answer.
  try {
    auto call = [&](auto&&... a) { return (*body)(ctx, std::move(a)...); };
    if constexpr (IsTask<typename BodyTraits<F>::result>::value) {
      reply(to_answer(co_await std::apply(call, std::move(*converted))));
    } else {
      reply(to_answer(std::apply(call, std::move(*converted))));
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

// body(const CommandContext&, Args...) returns Result<T, std::string> or an Answer, either directly or as a
// runtime::Task of it. The arguments come converted from the keys, in order. A body that may block does its
// blocking work on the runtime's blocking pool, never in the task itself.
template <std::size_t N, class F>
runtime::Result<void, std::string> add_task(Dispatcher& dispatcher, std::string_view name, Keys<N> keys, F body) {
  runtime::Runtime* rt = dispatcher.runtime();
  if (rt == nullptr) return runtime::unexpected("command " + std::string(name) + " needs a runtime to run as a task");
  auto shared = std::make_shared<const F>(std::move(body));
  return dispatcher.register_command(
      name, Runs::task, [rt, shared, keys](CommandContext ctx, nlohmann::json args, Reply reply) {
        // The handle is dropped: the task runs on and answers through its reply.
        (void)rt->spawn(detail::run_task_command(shared, keys, std::move(ctx), std::move(args), std::move(reply)));
      });
}

}  // namespace orvane::app
