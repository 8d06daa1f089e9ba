/*
 * Turns payloads into JSON text and hands them to the event sink under a fixed event name, or the
 * caller's name in emit_named_event. State, depth and trade events go to the main window;
 * connection, short locate and named events go to all windows. The sink's EmitResult is returned
 * unchanged, so handling a failed emit is left to the caller.
 */
#include "core/state/front_end_events.hpp"

#include <nlohmann/json.hpp>

#include "core/json/text_writer.hpp"
#include "core/state/record_json.hpp"

namespace orvane::core {
namespace {

// The payload type selects the append_json overload, so a new payload needs only that overload to
// be usable here.
template <class Payload>
std::string json_text(const Payload& payload) {
  std::string out;
  append_json(out, payload);
  return out;
}

}  // namespace

EmitResult emit_state_update(EventSink& sink, const AppState& state) {
  std::string payload;
  // Written straight from the state, in the same form that append_json gives a
  // TradingStatePayload, without building one.
  append_state_update_json(payload, state);
  return sink.emit("state-update", std::move(payload), EventTarget::main_window());
}

EmitResult emit_broker_connection(EventSink& sink, const BrokerConnectionPayload& payload) {
  return sink.emit("connection-status", json_text(payload), EventTarget::all_windows());
}

EmitResult emit_short_locate_destinations(EventSink& sink, const std::vector<std::string>& destinations) {
  std::string payload;
  json::ArrayWriter a(payload);
  for (const auto& d : destinations) json::append_string(a.next(), d);
  // The array has to be closed before the text is moved into the sink, or the JSON would lack its
  // closing bracket.
  a.close();
  return sink.emit("short-locate-destinations", std::move(payload), EventTarget::all_windows());
}

EmitResult emit_short_locate_update(EventSink& sink, const ShortLocateRequest& request) {
  return sink.emit("short-locate-update", json_text(request), EventTarget::all_windows());
}

EmitResult emit_depth_update(EventSink& sink, const DepthUpdatePayload& payload) {
  return sink.emit("depth-update", json_text(payload), EventTarget::main_window());
}

EmitResult emit_trade_update(EventSink& sink, const TradeUpdatePayload& payload) {
  return sink.emit("trade-update", json_text(payload), EventTarget::main_window());
}

EmitResult emit_trades_batch(EventSink& sink, const std::vector<TradeUpdatePayload>& batch) {
  // The batch goes out as one event holding an array, whose elements have the same form as a
  // single trade-update payload.
  return sink.emit("trades-batch", json_text(batch), EventTarget::main_window());
}

EmitResult emit_l2_connection_status(EventSink& sink, const L2ConnectionStatusPayload& payload) {
  return sink.emit("l2-connection-status", json_text(payload), EventTarget::all_windows());
}

EmitResult emit_luld_connection_status(EventSink& sink, const LuldConnectionStatusPayload& payload) {
  return sink.emit("luld-connection-status", json_text(payload), EventTarget::all_windows());
}

EmitResult emit_named_event(EventSink& sink, std::string_view event, const nlohmann::json& payload) {
  // Compact output; with the replace handler invalid UTF-8 becomes the replacement character,
  // where the default strict handler would throw.
  return sink.emit(event, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                   EventTarget::all_windows());
}

}  // namespace orvane::core
