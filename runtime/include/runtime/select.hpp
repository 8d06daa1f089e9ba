#pragma once
// A biased select: waits until the first of several sources is ready, then polls them in argument
// order and returns the first ready one. A pending stop (put first) is therefore always served before
// a record or a tick, and a record is only taken from its channel when its branch is the one returned:
// nothing is lost when another branch wins.
//
// Branches, each a view of a source the caller keeps alive during the wait:
//   changed(watch_rx)  -> Result<void, WatchClosed>   (an unseen value, now marked seen; or sender gone)
//   recv(rx)           -> std::optional<T>            (Receiver<T> or UnboundedReceiver<T>; nullopt = end)
//   tick(interval)     -> Tick
// The result is a std::variant of the branch outputs in argument order: index() is the branch.
//
//   Interval flush(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(100));
//   for (;;) {
//     auto ev = co_await select_biased(changed(stop_rx), recv(trades_rx), tick(flush));
//     if (ev.index() == 0) {
//       if (stop_raised(stop_rx)) break;  // true was sent, or the sender is gone
//     } else if (ev.index() == 1) {
//       auto& trade = std::get<1>(ev);
//       if (!trade) break;               // every sender gone: the stream ended
//       batch.push_back(std::move(*trade));
//     } else {
//       emit(batch);
//     }
//   }
//
// Beside an Asio operation (an accept, a socket read), Asio's awaitable operators work with these
// waits, and the losing one is withdrawn cleanly:
//   co_await (stop_rx.changed() || acceptor.async_accept(boost::asio::use_awaitable));
// Never put a channel's recv() into such an `||`: a record the losing branch had already taken is
// dropped. That is what select_biased is for.
#include <cstddef>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>

#include "runtime/channel.hpp"
#include "runtime/detail/notify.hpp"
#include "runtime/interval.hpp"
#include "runtime/task.hpp"
#include "runtime/unbounded_channel.hpp"
#include "runtime/watch.hpp"

namespace orvane::runtime {

struct Tick {
  bool operator==(const Tick&) const = default;
};

namespace detail {

// A branch: `output`, poll() (consumes and returns the outcome when ready), and the source's
// ready-listener hooks.
template <class T>
struct WatchChangedBranch {
  using output = Result<void, WatchClosed>;
  WatchReceiver<T>* rx;
  std::optional<output> poll() { return rx->poll_changed(); }
  void add(const std::shared_ptr<Notify>& n) { rx->add_ready_listener(n); }
  void remove(const std::shared_ptr<Notify>& n) { rx->remove_ready_listener(n); }
};

template <class Rx, class T>
struct RecvBranch {
  using output = std::optional<T>;
  Rx* rx;
  std::optional<output> poll() { return rx->poll(); }
  void add(const std::shared_ptr<Notify>& n) { rx->add_ready_listener(n); }
  void remove(const std::shared_ptr<Notify>& n) { rx->remove_ready_listener(n); }
};

struct TickBranch {
  using output = Tick;
  Interval* interval;
  std::optional<output> poll() { return interval->poll_tick() ? std::optional<Tick>(Tick{}) : std::nullopt; }
  void add(const std::shared_ptr<Notify>& n) { interval->add_ready_listener(n); }
  void remove(const std::shared_ptr<Notify>& n) { interval->remove_ready_listener(n); }
};

template <class Outcome, std::size_t I, class Branch>
bool poll_one(std::optional<Outcome>& out, Branch& b) {
  if (auto r = b.poll()) {
    out.emplace(std::in_place_index<I>, std::move(*r));
    return true;
  }
  return false;
}

template <class Outcome, class Tuple, std::size_t... I>
std::optional<Outcome> poll_in_order(Tuple& branches, std::index_sequence<I...>) {
  std::optional<Outcome> out;
  (void)(poll_one<Outcome, I>(out, std::get<I>(branches)) || ...);
  return out;
}

// Registers one Notify with every branch for one wait; unregisters on every way out.
template <class Tuple>
class SelectListeners {
 public:
  SelectListeners(Tuple& branches, std::shared_ptr<Notify> n) : branches_(branches), notify_(std::move(n)) {
    std::apply([&](auto&... b) { (b.add(notify_), ...); }, branches_);
  }
  ~SelectListeners() {
    std::apply([&](auto&... b) { (b.remove(notify_), ...); }, branches_);
  }
  SelectListeners(const SelectListeners&) = delete;
  SelectListeners& operator=(const SelectListeners&) = delete;

 private:
  Tuple& branches_;
  std::shared_ptr<Notify> notify_;
};

}  // namespace detail

template <class T>
detail::WatchChangedBranch<T> changed(WatchReceiver<T>& rx) {
  return {&rx};
}
template <class T>
detail::RecvBranch<Receiver<T>, T> recv(Receiver<T>& rx) {
  return {&rx};
}
template <class T>
detail::RecvBranch<UnboundedReceiver<T>, T> recv(UnboundedReceiver<T>& rx) {
  return {&rx};
}
inline detail::TickBranch tick(Interval& interval) { return {&interval}; }

template <class... Branches>
Task<std::variant<typename Branches::output...>> select_biased(Branches... branches) {
  using Outcome = std::variant<typename Branches::output...>;
  std::tuple<Branches...> all(std::move(branches)...);
  constexpr auto order = std::index_sequence_for<Branches...>{};
  for (;;) {
    if (auto r = detail::poll_in_order<Outcome>(all, order)) co_return std::move(*r);
    auto notify = detail::Notify::make();
    detail::SelectListeners<std::tuple<Branches...>> listening(all, notify);
    // Polled again after subscribing: a source that became ready in between has fired already.
    if (auto r = detail::poll_in_order<Outcome>(all, order)) co_return std::move(*r);
    co_await notify->wait();
  }
}

}  // namespace orvane::runtime
