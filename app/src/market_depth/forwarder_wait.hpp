#pragma once
// The one wait of every forwarder loop: its stop signal, its channel and, for the two that pace their events,
// its timer, served in that order when several are ready. A pending stop is therefore never passed over for a
// record or a tick, and a record is taken from its channel only when it is the one served: whatever the stop
// wins over stays unread.
#include <optional>
#include <utility>
#include <variant>

#include "runtime/channel.hpp"
#include "runtime/interval.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"
#include "runtime/watch.hpp"

namespace orvane::app::market_depth {

using StopReceiver = runtime::WatchReceiver<bool>;

template <class T>
struct Pass {
  enum class Kind { stopped, record, ended, tick };
  Kind kind = Kind::stopped;
  std::optional<T> record;  // with Kind::record
};

namespace detail {

// What one select gave, or nothing when the signal changed without being raised.
template <class T, class Event>
std::optional<Pass<T>> pass_of(Event& ev, const StopReceiver& stop) {
  using Kind = typename Pass<T>::Kind;
  if (ev.index() == 0) {
    if (runtime::stop_raised(stop)) return Pass<T>{Kind::stopped, std::nullopt};
    return std::nullopt;
  }
  if (ev.index() == 1) {
    auto& record = std::get<1>(ev);
    if (!record) return Pass<T>{Kind::ended, std::nullopt};
    return Pass<T>{Kind::record, std::move(record)};
  }
  return Pass<T>{Kind::tick, std::nullopt};
}

}  // namespace detail

// Only true is ever sent, and a dropped sender counts as true, so a raised signal stays raised: it is looked at
// before every wait as well, which also stops a receiver that was made after the stop went out.
template <class T>
runtime::Task<Pass<T>> next_pass(StopReceiver& stop, runtime::Receiver<T>& rx, runtime::Interval* timer = nullptr) {
  for (;;) {
    if (runtime::stop_raised(stop)) co_return Pass<T>{Pass<T>::Kind::stopped, std::nullopt};
    if (timer == nullptr) {
      auto ev = co_await runtime::select_biased(runtime::changed(stop), runtime::recv(rx));
      if (auto pass = detail::pass_of<T>(ev, stop)) co_return std::move(*pass);
    } else {
      auto ev = co_await runtime::select_biased(runtime::changed(stop), runtime::recv(rx), runtime::tick(*timer));
      if (auto pass = detail::pass_of<T>(ev, stop)) co_return std::move(*pass);
    }
  }
}

}  // namespace orvane::app::market_depth
