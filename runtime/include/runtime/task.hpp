#pragma once
// The unit of asynchronous work: every coroutine of the program is an Asio awaitable.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvane::runtime {

// g++ 12 destroys two kinds of temporary twice when they are built inside a co_await operand: a
// brace-initialised aggregate (`co_await tx.send(Record{...})`) and a lambda with captures
// (`co_await async_initiate<...>([x](auto h) {...}, use_awaitable)`). Name such a value first and move it in:
// `Record r{...}; co_await tx.send(std::move(r));`. Constructor calls and function results are fine.
template <class T = void>
using Task = boost::asio::awaitable<T>;

}  // namespace orvane::runtime
