/*
 * Writes the JSON order body piece by piece into one string, so the keys come out in the order of
 * the calls. order_request_body fills the top level and passes that string on to append_leg for
 * the single leg and to append_quantity for the signed amount. An instrument id, route or price
 * that is absent or does not apply is left out, not written as null.
 */
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/json/text_writer.hpp"
#include "order_entry.hpp"

namespace orvane::dxtrade {

namespace {

namespace json = core::json;

// A signed 64-bit decimal integer with an optional leading sign, and nothing else.
std::optional<std::int64_t> decimal_id(std::string_view text) {
  // std::from_chars takes a leading minus but no plus, so the plus is stripped here. "+-5" has to
  // be refused, or it would then read as -5.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty() || text.front() == '-') return std::nullopt;
  }
  std::int64_t value = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // The whole text must be used up: "12a" is refused although 12 was read from it.
  if (ec != std::errc{} || ptr != end || text.empty()) return std::nullopt;
  return value;
}

void append_quantity(std::string& out, double quantity, std::string_view side) {
  const double magnitude = std::fabs(quantity);
  // The sign comes from the side alone: -3 goes out as -3 for "SELL" and as 3 for "BUY".
  const double signed_value = side == "SELL" ? -magnitude : magnitude;
  const bool whole = std::isfinite(signed_value) && signed_value != 0 && std::trunc(signed_value) == signed_value;
  if (!whole) {
    json::append_double(out, signed_value);
    return;
  }
  // Saturating: a double at or past the 64-bit limits is not representable as an integer there.
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  // 2^63 does not fit a signed 64-bit integer but -2^63 does, hence >= here and a strict < below.
  // Casting a double outside that range is undefined behaviour.
  if (signed_value >= kLimit) {
    json::append_int(out, std::numeric_limits<std::int64_t>::max());
  } else if (signed_value < -kLimit) {
    json::append_int(out, std::numeric_limits<std::int64_t>::min());
  } else {
    json::append_int(out, static_cast<std::int64_t>(signed_value));
  }
}

void append_leg(std::string& out, const core::OrderRequest& order) {
  json::ObjectWriter leg(out);
  if (order.instrument_id) {
    // An id that is not a plain decimal is dropped, and the leg then names its instrument by
    // symbol only.
    if (const auto id = decimal_id(*order.instrument_id)) json::append_int(leg.key("instrumentId"), *id);
  }
  json::append_string(leg.key("positionEffect"), order.position_effect.value_or("OPENING"));
  json::append_int(leg.key("ratioQuantity"), 1);
  json::append_string(leg.key("symbol"), order.symbol);
  leg.close();
}

}  // namespace

std::string order_request_body(const core::OrderRequest& order, std::string_view account_id,
                               const std::optional<std::string>& default_stock_route, std::string_view request_id) {
  const bool limit = order.order_type == "LIMIT" || order.order_type == "STOP_LIMIT";
  const bool stop = order.order_type == "STOP_MARKET" || order.order_type == "STOP_LIMIT";

  std::string out;
  json::ObjectWriter body(out);
  json::append_string(body.key("accountId"), account_id);
  if (default_stock_route) {
    json::ObjectWriter parameters(body.key("additionalParameters"));
    json::append_string(parameters.key("DXBRO_ROUTING"), *default_stock_route);
    parameters.close();
  }
  {
    json::ArrayWriter legs(body.key("legs"));
    append_leg(legs.next(), order);
    legs.close();
  }
  // A price the order type does not use is not sent: a STOP_MARKET order holding both prices
  // carries stopPrice only.
  if (limit && order.price) json::append_double(body.key("limitPrice"), *order.price);
  json::append_string(body.key("orderSide"), order.side);
  json::append_string(body.key("orderType"), order.order_type);
  append_quantity(body.key("quantity"), order.quantity, order.side);
  json::append_string(body.key("requestId"), request_id);
  if (stop && order.stop_price) json::append_double(body.key("stopPrice"), *order.stop_price);
  json::append_string(body.key("timeInForce"), order.tif);
  body.close();
  return out;
}

}  // namespace orvane::dxtrade
