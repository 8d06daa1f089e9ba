/*
 * Turns two short locate message formats, the order list and the single update, into core's
 * ShortLocateRequest. Both decoders log the raw body, read it into a wire record and then convert
 * that field by field. A nullopt result means the body gave no usable request, and the reason goes
 * only to the debug lines. Each format has its own status words and its own rules for missing
 * values, and nothing is kept between calls.
 */
#include "dxtrade/short_locate_decoding.hpp"

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/state/format_epoch_ms_utc.hpp"
#include "dxtrade/wire_records.hpp"
#include "ws_debug_lines.hpp"

namespace orvane::dxtrade {
namespace {

using core::ShortLocateStatus;
using detail::debug_line;

// Stands in for a creation time the server left out. It is the moment of decoding, so the same
// body decoded twice can give two different times.
std::string now_utc() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return core::format_epoch_ms_utc(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

core::ShortLocateRequest from_order(const ShortLocateOrderWire& wire) {
  core::ShortLocateRequest request;
  request.id = std::to_string(wire.orderId);
  request.symbol = wire.symbol;
  request.destination = wire.provider;
  // The order format's createdTime defaults to 0, so 0 (or below) means the server left it out.
  request.createdAt = wire.createdTime > 0 ? core::format_epoch_ms_utc(wire.createdTime) : now_utc();
  request.requestedQuantity = wire.requestedQuantity;
  // Status comes from the state text and the quote from offerQuantity, neither looking at the
  // other, so a Quoted request can lack a quote.
  request.status = short_locate_order_status(wire.state);
  if (wire.offerQuantity > 0) {
    request.quote = core::ShortLocateQuote{
        .availableQuantity = wire.offerQuantity,
        .ratePerShare = wire.offerPrice,
        .totalCost = wire.totalPrice,
        .expiresAt = wire.expiresIn > 0 ? core::format_epoch_ms_utc(wire.expiresIn) : std::string(),
    };
  }
  return request;
}

}  // namespace

// The match is exact and case-sensitive. A server refusal is Failed here, and no state of this
// format leads to Declined.
ShortLocateStatus short_locate_order_status(std::string_view state) {
  if (state == "LOCATE_OFFER_RECEIVED") return ShortLocateStatus::Quoted;
  if (state == "LOCATE_OFFER_ACCEPTED" || state == "LOCATE_FILLED") return ShortLocateStatus::Accepted;
  if (state == "REJECTED") return ShortLocateStatus::Failed;
  if (state == "EXPIRED") return ShortLocateStatus::Expired;
  return ShortLocateStatus::Pending;  // PRICE_INQUIRED and whatever the server adds
}

// REJECTED is a failure, while REJECTED_BY_USER counts as Declined. A missing status is Pending,
// like an unknown one.
ShortLocateStatus short_locate_update_status(const std::optional<std::string>& status) {
  if (!status) return ShortLocateStatus::Pending;
  const std::string_view s = *status;
  if (s == "QUOTED" || s == "OFFER" || s == "AVAILABLE") return ShortLocateStatus::Quoted;
  if (s == "ACCEPTED" || s == "FILLED" || s == "CONFIRMED") return ShortLocateStatus::Accepted;
  if (s == "DECLINED" || s == "REJECTED_BY_USER") return ShortLocateStatus::Declined;
  if (s == "EXPIRED" || s == "TIMEOUT") return ShortLocateStatus::Expired;
  if (s == "FAILED" || s == "REJECTED" || s == "ERROR") return ShortLocateStatus::Failed;
  return ShortLocateStatus::Pending;  // PENDING, SUBMITTED, PROCESSING and anything unknown
}

// An empty list gives an empty vector, not nullopt, so callers can tell "no orders" from an
// unreadable body.
std::optional<std::vector<core::ShortLocateRequest>> decode_short_locate_orders(const nlohmann::json& body) {
  debug_line([&] { return fmt::format("[ws] SHORT_LOCATE_ORDER raw body: {}", detail::raw_body(body)); });
  auto orders = read_short_locate_order_list(body);
  if (!orders) {
    debug_line([&] { return fmt::format("[ws] Failed to parse SHORT_LOCATE_ORDER body: {}", orders.error().message); });
    return std::nullopt;
  }
  std::vector<core::ShortLocateRequest> requests;
  requests.reserve(orders->size());
  for (const ShortLocateOrderWire& wire : *orders) requests.push_back(from_order(wire));
  return requests;
}

std::optional<core::ShortLocateRequest> decode_short_locate_update(std::string_view type, const nlohmann::json& body) {
  debug_line([&] { return fmt::format("[ws] {} raw body: {}", type, detail::raw_body(body)); });
  auto read = read_short_locate_update_body(body);
  if (!read) {
    debug_line([&] { return fmt::format("[ws] Failed to parse {} body: {}", type, read.error().message); });
    return std::nullopt;
  }
  ShortLocateUpdateBody& update = *read;
  // Either id will do, and id wins when both came. Only presence is tested: an empty string passes
  // as an id.
  if (!update.id && !update.requestId) {
    debug_line([&] { return fmt::format("[ws] Failed to convert {} body to ShortLocateRequest", type); });
    return std::nullopt;
  }
  core::ShortLocateRequest request;
  request.id = std::move(update.id ? *update.id : *update.requestId);
  request.symbol = update.symbol.value_or("");
  request.destination = update.destination.value_or("");
  request.requestedQuantity = update.requestedQuantity.value_or(update.quantity.value_or(0));
  request.status = short_locate_update_status(update.status);
  // A total cost or an expiry alone makes no quote, but a rate or available quantity sent as 0
  // does.
  if (update.availableQuantity || update.rate || update.ratePerShare) {
    core::ShortLocateQuote quote;
    // Rate and quantity must be set before the total, which falls back on them. With
    // requestedQuantity 500, rate 0.02 and no other figures, the quote has 500 shares at 0.02 and
    // a total of 10.
    quote.ratePerShare = update.ratePerShare.value_or(update.rate.value_or(0.0));
    quote.availableQuantity = update.availableQuantity.value_or(request.requestedQuantity);
    quote.totalCost = update.totalCost.value_or(static_cast<double>(quote.availableQuantity) * quote.ratePerShare);
    // Text from the server passes through unchanged and wins over the numeric time.
    if (update.expiresAt) {
      quote.expiresAt = std::move(*update.expiresAt);
    } else if (update.expirationTime) {
      quote.expiresAt = core::format_epoch_ms_utc(*update.expirationTime);
    }
    request.quote = std::move(quote);
  }
  // Unlike the order format's, an update's createdTime of 0 is a real time: only a missing one means now.
  request.createdAt = update.createdTime ? core::format_epoch_ms_utc(*update.createdTime) : now_utc();
  return request;
}

}  // namespace orvane::dxtrade
