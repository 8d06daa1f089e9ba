#pragma once
// Whether a market-data client has a connection that is authorised and subscribed. Only the client task
// writes it; the application reads it at any time, and a session that must tell the page follows it through
// watch() instead of asking again and again.
#include <atomic>
#include <utility>

#include "runtime/watch.hpp"

namespace orvane::depthscope {

class ConnectionFlag {
 public:
  ConnectionFlag() : ConnectionFlag(runtime::watch_channel(false)) {}
  ConnectionFlag(const ConnectionFlag&) = delete;
  ConnectionFlag& operator=(const ConnectionFlag&) = delete;

  bool load() const { return value_.load(); }
  // Wakes the watchers only when the value changes: a client that reports the same state twice is no news.
  void store(bool connected) {
    if (value_.exchange(connected) != connected) changes_.send(connected);
  }
  // A receiver that has seen none of the changes: its first wait returns at once once the flag has ever
  // changed, so whoever reads the flag and then waits never misses a change in between.
  runtime::WatchReceiver<bool> watch() const { return unseen_; }

 private:
  explicit ConnectionFlag(std::pair<runtime::WatchSender<bool>, runtime::WatchReceiver<bool>> channel)
      : changes_(std::move(channel.first)), unseen_(std::move(channel.second)) {}

  std::atomic<bool> value_{false};
  runtime::WatchSender<bool> changes_;
  runtime::WatchReceiver<bool> unseen_;
};

}  // namespace orvane::depthscope
