#pragma once
// One emitting operation per front-end event: each writes its payload and hands the event to the sink with
// its fixed receivers ("state-update", "depth-update", "trade-update" and "trades-batch" go to "main", the
// rest to every window). Each answers the sink's result; senders are free to ignore it.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/state/app_state.hpp"
#include "core/state/event_sink.hpp"
#include "core/state/payloads.hpp"
#include "core/state/records.hpp"

namespace orvane::core {

EmitResult emit_state_update(EventSink& sink, const AppState& state);
EmitResult emit_broker_connection(EventSink& sink, const BrokerConnectionPayload& payload);
EmitResult emit_short_locate_destinations(EventSink& sink, const std::vector<std::string>& destinations);
EmitResult emit_short_locate_update(EventSink& sink, const ShortLocateRequest& request);
EmitResult emit_depth_update(EventSink& sink, const DepthUpdatePayload& payload);
EmitResult emit_trade_update(EventSink& sink, const TradeUpdatePayload& payload);
EmitResult emit_trades_batch(EventSink& sink, const std::vector<TradeUpdatePayload>& batch);
EmitResult emit_l2_connection_status(EventSink& sink, const L2ConnectionStatusPayload& payload);
EmitResult emit_luld_connection_status(EventSink& sink, const LuldConnectionStatusPayload& payload);
// An event whose payload is built at run time ("depth-toggle", the untyped "l2-connection-status"), to
// every window; object keys come out in ascending byte order.
EmitResult emit_named_event(EventSink& sink, std::string_view event, const nlohmann::json& payload);

}  // namespace orvane::core
