#pragma once
// The unit of asynchronous work: every coroutine of the program is an Asio awaitable.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvane::runtime {

template <class T = void>
using Task = boost::asio::awaitable<T>;

}  // namespace orvane::runtime
