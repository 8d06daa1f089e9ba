#pragma once
// The market-depth session's calls to the broker (a symbol's depth, time and sales and quotes, subscribed and
// unsubscribed), made one after another in the order they were asked for, on the blocking pool. Nobody waits
// in this line but the one who asks for an answer: a symbol switch goes on at once, and a broker that stalls
// its answers holds up only the calls behind it here. The order is kept because the subscriptions are the
// broker's state: an unsubscribe of a symbol overtaken by the next subscribe of that symbol would leave it
// unsubscribed.
//
// The line stays short under a stalled broker: each call ends within the broker client's request time-out, and
// a call whose session has gone by the time its turn comes is not made (the call itself looks, see
// session_connect.cpp).
//
//   session.broker_calls.post(rt, [broker, symbol] { (void)market_data_stop_job(broker, symbol); });
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "runtime/channel.hpp"
#include "runtime/task.hpp"

namespace orvane::runtime {
class Runtime;
}

namespace orvane::app {

class BrokerCallQueue {
 public:
  using Call = std::function<void()>;

  // Queues `call` behind the calls already in line; runs it on the blocking pool once they have ended.
  void post(runtime::Runtime& rt, Call call);

  // The same, waiting for what `call` returns; none when it never ran (the runtime ended first). Pass `call` as a
  // named value moved in: g++ 12 destroys a temporary argument of a coroutine twice.
  template <class F>
  runtime::Task<std::optional<std::invoke_result_t<F&>>> ask(runtime::Runtime& rt, F call) {
    auto answer = runtime::bounded_channel<std::invoke_result_t<F&>>(1);
    post(rt, [call = std::move(call), tx = std::move(answer.first)]() mutable { (void)tx.try_send(call()); });
    co_return co_await answer.second.recv();
  }

 private:
  struct Line {
    std::mutex mutex;
    std::deque<Call> calls;
    bool running = false;  // a job of the pool is working through `calls`
  };
  std::shared_ptr<Line> line_ = std::make_shared<Line>();
};

}  // namespace orvane::app
