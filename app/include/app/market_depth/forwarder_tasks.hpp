#pragma once
// Starting a market-data session's forwarders: once a connect has its source running, the spawner marks the
// session connected, tells the front end, and gives each receiving end to a forwarder task of its own
// (forwarders.hpp), keeping every handle in the session for its teardown (MarketDepthSession::stop_l2_session).
//
// The session forwarders share the session's stop signal; the limit-up/limit-down forwarder gets a signal of
// its own, made here and kept in luld_shutdown_tx, so the teardown can end it after the others.
//
//   auto handle = spawn_quic_client(...);
//   ... store handle.command_tx in depth_command_tx ...
//   co_await spawn_l2_tasks(rt, symbol, protocol, sink, state, stop_rx, take_receivers(handle),
//                           SourceConnection::watched(handle.connected->watch()));
#include <memory>
#include <optional>
#include <string>

#include "app/market_depth/connection_report.hpp"
#include "app/market_depth/forwarders.hpp"
#include "core/state/event_sink.hpp"
#include "depthscope/clients/market_data_handle.hpp"
#include "depthscope/records.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"

namespace orvane::runtime {
class Runtime;
}

namespace orvane::app {

struct SharedAppState;

// What a level-1 session forwards: everything but depth.
struct L1Receivers {
  runtime::Receiver<depthscope::TradeTick> trade_rx;
  runtime::Receiver<depthscope::RtVolume> rt_volume_rx;
  runtime::Receiver<std::optional<depthscope::ContractInfo>> contract_info_rx;
  runtime::Receiver<std::string> depth_status_rx;
  runtime::Receiver<depthscope::LuldBands> luld_rx;
};

struct L2Receivers {
  runtime::Receiver<depthscope::DepthUpdate> depth_rx;
  L1Receivers l1;
};

// The six receiving ends of a client's handle; its connected flag and command sender stay with the handle.
L2Receivers take_receivers(depthscope::MarketDataHandle& handle);

// Sets l2_connected, starts the report of the source's connection, and the depth, trades, volume,
// company-information, depth-status and limit-up/limit-down forwarders. "l2-connection-status" {connected true,
// symbol, protocol as given, level "l2"} goes out at once when the source is connected already, and otherwise
// from the report once it has connected (connection_report.hpp). Never fails. Runs under the connect's lock; a
// handle still in a slot is dropped, which leaves its task running.
runtime::Task<void> spawn_l2_tasks(runtime::Runtime& rt, std::string symbol, std::string protocol,
                                   std::shared_ptr<core::EventSink> sink, std::shared_ptr<SharedAppState> state,
                                   StopReceiver stop, L2Receivers receivers, SourceConnection source);

// The same without the depth forwarder, with level "l1"; depth_task is left as it is.
runtime::Task<void> spawn_l1_tasks(runtime::Runtime& rt, std::string symbol, std::string protocol,
                                   std::shared_ptr<core::EventSink> sink, std::shared_ptr<SharedAppState> state,
                                   StopReceiver stop, L1Receivers receivers, SourceConnection source);

}  // namespace orvane::app
