/*
 * Lists the fields of the front end payloads and writes them as JSON text. Most append_json
 * overloads pass the payload to detail::write_text, which walks its visit_fields list and writes
 * the fields in the listed order. The state payloads and the L2 status are assembled by hand
 * instead.
 */
#include "core/state/payloads.hpp"

#include "text_form.hpp"

namespace orvane::core {
namespace detail {

// These lists come after the templates of text_form.hpp, which find them by argument lookup
// because the visitor types live in detail. A list must be declared before its payload type is
// first written.
template <class V>
void visit_fields(const BrokerConnectionPayload& p, V& v) {
  v("connected", p.connected);
  v("account", p.account);
  v("status", p.status);
}

template <class V>
void visit_fields(const AggregatedLevel& p, V& v) {
  v("price", p.price);
  v("total_size", p.total_size);
  v("exchanges", p.exchanges);
}

template <class V>
void visit_fields(const DepthUpdatePayload& p, V& v) {
  v("bids", p.bids);
  v("asks", p.asks);
  v("spread", p.spread);
  v("best_bid", p.best_bid);
  v("best_ask", p.best_ask);
  v("update_count", p.update_count);
  v("pressure", p.pressure);
  v("pressure_z", p.pressure_z);
  v("cum100", p.cum100);
  v("cum20", p.cum20);
  v("cum5", p.cum5);
  v("upticks", p.upticks);
  v("downticks", p.downticks);
  v("total_volume", p.total_volume);
  v("vwap", p.vwap);
}

template <class V>
void visit_fields(const TradeUpdatePayload& p, V& v) {
  v("time", p.time);
  v("price", p.price);
  v("size", p.size);
  v("exchange", p.exchange);
}

template <class V>
void visit_fields(const LuldConnectionStatusPayload& p, V& v) {
  v("connected", p.connected);
}

}  // namespace detail

void append_state_update_json(std::string& out, const AppState& state) {
  out += "{\"state\":";
  // serialize_to has to append one complete JSON value, since the braces around it are plain text.
  state.serialize_to(out);
  out += '}';
}

void append_json(std::string& out, const TradingStatePayload& payload) {
  append_state_update_json(out, payload.state);
}

void append_json(std::string& out, const BrokerConnectionPayload& payload) { detail::write_text(out, payload); }
void append_json(std::string& out, const AggregatedLevel& level) { detail::write_text(out, level); }
void append_json(std::string& out, const DepthUpdatePayload& payload) { detail::write_text(out, payload); }
void append_json(std::string& out, const TradeUpdatePayload& payload) { detail::write_text(out, payload); }
// The vector overload of write_text makes an array and writes each trade through its field list;
// an empty batch is still an array.
void append_json(std::string& out, const std::vector<TradeUpdatePayload>& batch) {
  detail::write_text(out, batch);
}
void append_json(std::string& out, const LuldConnectionStatusPayload& payload) {
  detail::write_text(out, payload);
}

void append_json(std::string& out, const L2ConnectionStatusPayload& payload) {
  json::ObjectWriter o(out);
  detail::write_text(o.key("connected"), payload.connected);
  detail::write_text(o.key("symbol"), payload.symbol);
  detail::write_text(o.key("protocol"), payload.protocol);
  // An absent level leaves the key out altogether, whereas a field list would write an empty
  // optional as null; hence no visit_fields for this payload.
  if (payload.level) detail::write_text(o.key("level"), *payload.level);
  o.close();
}

}  // namespace orvane::core
