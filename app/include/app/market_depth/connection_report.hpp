#pragma once
// What the page is told of a running session's connection: "l2-connection-status" says connected only while
// the session's source has a connection, and says so again whenever that changes. A session's start is not a
// connection: a client still connecting is reported once it has connected, or as not connected once the
// connect grace has passed without one, so a normal connect says true once and never false first.
//
// One report task per session, started with the session's source (forwarder_tasks.hpp, and the broker feed's
// connect) and stopped with it: the session's stop signal ends it without a word, so a teardown never tells
// the page of the old session's end.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/market_depth/forwarders.hpp"
#include "core/state/event_sink.hpp"
#include "core/state/payloads.hpp"
#include "runtime/task.hpp"
#include "runtime/watch.hpp"

namespace orvane::app {

struct SharedAppState;

struct ReportTimings {
  // How long a starting session's source may take to connect before the page hears that it has not.
  std::chrono::milliseconds connect_grace{2'000};
  // How often a source that says nothing of its own (the TWS connection of the tunnel mode) is asked.
  std::chrono::milliseconds poll{500};
};

// What renewing a connection of the source came to.
struct Renewal {
  // The source holds on it: the page may hear that the session is connected.
  bool holds = true;
  // What failed, told to the page after the word ("depth-status").
  std::optional<std::string> failure;
};

// How a session's source tells whether it has a connection.
struct SourceConnection {
  // Its connected flag, read at any time.
  std::function<bool()> connected;
  // Woken on each change of the flag, for the sources that signal one (a market-data client, the broker
  // link); none: the flag is asked every `timings.poll`.
  std::optional<runtime::WatchReceiver<bool>> changes;
  // Which connection the flag speaks of, for a source whose every connection must be renewed (the broker
  // link's generation); empty: a connection that comes back is the one that went.
  std::function<std::uint64_t()> connection;
  // The connection the session's start has renewed already; none: not even the first.
  std::optional<std::uint64_t> renewed;
  // Run for each connection not yet renewed, before the page hears of it: the broker feed subscribes the symbol
  // at that connection of the broker, and holds only once its depth is subscribed. A connection that went, or
  // gave way to another, while it ran is not told of; the one after it is renewed in its turn.
  std::function<runtime::Task<Renewal>(std::uint64_t connection)> on_regained;
  ReportTimings timings;

  // A source that signals every change: its flag is the watch's value.
  static SourceConnection watched(runtime::WatchReceiver<bool> changes);
  // A source that must be asked; an empty `connected` counts as always connected.
  static SourceConnection polled(std::function<bool()> connected);
};

// The report task. `status` is the payload of a connected report (symbol, protocol, level); `told` what the page
// has been told of this session already, if anything (the spawners tell a source that is connected at once).
// Each report after a connection came or came back also asks the depth forwarder for a redraw, since the page
// empties its ladder on every "l2-connection-status". Ends on the stop signal, without a report.
runtime::Task<void> report_l2_connection(std::shared_ptr<core::EventSink> sink, std::shared_ptr<SharedAppState> state,
                                         core::L2ConnectionStatusPayload status, SourceConnection source,
                                         std::optional<bool> told, StopReceiver stop);

}  // namespace orvane::app
