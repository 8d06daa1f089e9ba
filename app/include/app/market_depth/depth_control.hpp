#pragma once
// The depth view of a running session, changed without a full reconnect where the source allows it:
// set_l2_depth (10 to 30 levels per side, kept in the configuration), toggle_depth_off (the ladder to level 1)
// and toggle_depth_on (back to level 2). Each toggle tells the page the new level with "depth-toggle".
#include <cstdint>
#include <memory>

#include "app/market_depth/session_connect.hpp"
#include "core/state/event_sink.hpp"
#include "runtime/task.hpp"

namespace orvane::app {

struct SharedAppState;

// Above 30: "depth-status" and the answer "Maximum depth is 30 levels", nothing stored. Otherwise the depth
// (at least 10) goes into the session and the saved configuration (a failed save is ignored), then to the
// source: a depth command to a running QUIC or websocket level-2 client, waiting for room without holding the
// session, or else, for a connected session, a level-2 reconnect at the new depth, whose error is the answer.
runtime::Task<SessionResult> set_l2_depth(const SessionStarter& starter, std::shared_ptr<SharedAppState> state,
                                          std::shared_ptr<core::EventSink> sink, std::uint64_t depth);

// Stops the session's depth: the broker's depth subscription in broker-feed mode; on a QUIC or websocket
// client the depth forwarder drops what comes (the client's feed and its other channels go on as they were);
// otherwise the depth forwarder ends. A fresh book for the symbol and reset statistics; never fails.
runtime::Task<SessionResult> toggle_depth_off(const SessionStarter& starter, std::shared_ptr<SharedAppState> state,
                                              std::shared_ptr<core::EventSink> sink);

// Subscribes depth again: at the broker in broker-feed mode, or on the session's IBKR connection with a new
// depth forwarder, which replaces (and ends) one still running. "No active symbol", "No active IBKR connection
// — cannot re-subscribe depth" (QUIC and websocket sessions among them) and "No active shutdown channel" leave
// the book as it was.
runtime::Task<SessionResult> toggle_depth_on(const SessionStarter& starter, std::shared_ptr<SharedAppState> state,
                                             std::shared_ptr<core::EventSink> sink);

}  // namespace orvane::app
