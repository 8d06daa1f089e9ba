#pragma once
// The broker stream loop: the one long-running blocking job of a broker connection. It starts the connection's
// BrokerStream, takes every BrokerEvent the broker's threads send, hands order lists to the order log, passes
// short-locate events and the active symbol's depth and trades straight to the front end, and folds every
// event into the trading snapshot. The events that wait in the channel together are applied one after the
// other and the snapshot then goes out once as "state-update", when they changed it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/state/broker_link.hpp"
#include "core/state/broker.hpp"
#include "core/state/event_sink.hpp"

namespace orvane::app {

struct SharedAppState;

struct StreamLoopOptions {
  // The longest wait for an event; a stop request is seen at the latest this long after it was made.
  std::chrono::milliseconds receive_timeout{5000};
  // Called on the loop's thread after each batch of events is handled and its "state-update" emitted, before
  // the loop waits again. Unset in the program; tests settle on it.
  std::function<void()> batch_done;
};

// Runs on a blocking-pool thread only: it takes SharedAppState's locks with blocking_lock. Returns once the
// stop flag or `stop` is seen, or the broker's channel has closed; a close nobody asked for sets
// broker_connected to false and emits "connection-status" {false, null, "Disconnected (server closed
// connection)"}.
void broker_stream_loop(std::shared_ptr<core::EventSink> sink, std::shared_ptr<SharedAppState> state,
                        std::unique_ptr<core::BrokerStream> stream, StreamLoopStop stop = {},
                        StreamLoopOptions options = {});

// A trade's time of day in New York, "%H:%M:%S" with three digits of milliseconds ("10:30:00.250"); empty for
// a time that gives no representable instant (out of range, or before 1970 with a millisecond remainder).
std::string new_york_trade_time(std::int64_t epoch_ms);

// ["A", "B"]: each name in double quotes (quotes, backslashes and control characters escaped), separated by a
// comma and a blank, in brackets; the form of the destination lists in the log.
std::string quoted_list(const std::vector<std::string>& names);

}  // namespace orvane::app
