#include "app/state/broker_call_queue.hpp"

#include <utility>

#include "runtime/runtime.hpp"

namespace orvane::app {

void BrokerCallQueue::post(runtime::Runtime& rt, Call call) {
  {
    std::lock_guard lock(line_->mutex);
    line_->calls.push_back(std::move(call));
    if (line_->running) return;
    line_->running = true;
  }
  // One job works through the line until it is empty; the next post after that starts another.
  (void)rt.spawn_blocking([line = line_] {
    for (;;) {
      Call next;
      {
        std::lock_guard lock(line->mutex);
        if (line->calls.empty()) {
          line->running = false;
          return;
        }
        next = std::move(line->calls.front());
        line->calls.pop_front();
      }
      try {
        next();
      } catch (...) {
        // A call that throws is one failed call: the line goes on.
      }
    }
  });
}

}  // namespace orvane::app
