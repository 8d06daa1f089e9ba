#pragma once
// The forwarder tasks of a market-data session: each reads one channel of the session's source and turns its
// records into front-end events or session values. Each loop waits on its stop signal, its channel and, for
// depth and trades, a 100 ms timer, served in that order; it ends when the signal is raised (true sent, or its
// sender gone) or its channel has ended, does what it does on that way out, and returns. A task aborted before
// it saw its signal does nothing on its way out.
//
// Each takes ownership of its arguments; the spawners (forwarder_tasks.hpp) start them as tasks of their own.
#include <memory>
#include <optional>
#include <string>

#include "core/state/event_sink.hpp"
#include "depthscope/records.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "runtime/watch.hpp"

namespace orvane::app {

struct SharedAppState;

using StopReceiver = runtime::WatchReceiver<bool>;

// Applies every depth record to the session's book as it arrives, and at most once per 100 ms tick, when the
// book or the depth setting changed, emits "depth-update" to "main". A book-reset marker of a new feed
// connection (depthscope/book_reset.hpp) puts an empty book in place; while the session's depth is off
// (MarketDepthSession::depth_off) records are taken and dropped. Stop: logs "L2 depth background task
// shutting down". End of the stream: logs "L2 depth stream ended", marks the session disconnected and emits
// "l2-connection-status" {connected false, the session's symbol}.
runtime::Task<void> forward_depth_updates(std::shared_ptr<core::EventSink> sink, std::shared_ptr<SharedAppState> state,
                                          runtime::Receiver<depthscope::DepthUpdate> depth_rx, StopReceiver stop);

// "trades-batch" to "main": the prints collected, at once when 512 wait, otherwise on the next 100 ms tick.
// While the page has not heard that the session is connected (MarketDepthSession::connection_word) the
// newest 512 are held for it. Prints still collected when the loop ends are dropped.
runtime::Task<void> forward_trades(std::shared_ptr<core::EventSink> sink, std::shared_ptr<SharedAppState> state,
                                   runtime::Receiver<depthscope::TradeTick> trade_rx, StopReceiver stop);

// Keeps the latest total volume and VWAP in the session, each only when above 0; no event.
runtime::Task<void> store_rt_volume(std::shared_ptr<SharedAppState> state,
                                    runtime::Receiver<depthscope::RtVolume> rt_volume_rx, StopReceiver stop);

// "company-info" to every window for each description; a none (the gateway has none) ends the forwarder.
runtime::Task<void> forward_company_info(std::shared_ptr<core::EventSink> sink,
                                         runtime::Receiver<std::optional<depthscope::ContractInfo>> contract_info_rx,
                                         StopReceiver stop);

// "depth-status" to every window, the text as a JSON string.
runtime::Task<void> forward_depth_status(std::shared_ptr<core::EventSink> sink,
                                         runtime::Receiver<std::string> depth_status_rx, StopReceiver stop);

// "luld-connection-status" true first when the bands are enabled in the settings, "luld-update" for each band,
// and "luld-connection-status" false on either way out. `stop` is the bands' own signal, not the session's.
runtime::Task<void> forward_luld(std::shared_ptr<core::EventSink> sink, std::string symbol,
                                 std::shared_ptr<SharedAppState> state,
                                 runtime::Receiver<depthscope::LuldBands> luld_rx, StopReceiver stop);

}  // namespace orvane::app
