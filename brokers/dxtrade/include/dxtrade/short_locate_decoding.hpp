#pragma once
// The two shapes in which the server reports locate requests, turned into core's ShortLocateRequest: the
// SHORT_LOCATE_ORDER list in the server's own order format, and the looser single request of the four update
// types (SHORT_LOCATE_UPDATE, _QUOTE, _STATUS, _REQUEST). Each writes its debug lines and gives nothing after
// a failure line; the caller then passes the message on as ignored.
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/state/records.hpp"

namespace orvane::dxtrade {

std::optional<std::vector<core::ShortLocateRequest>> decode_short_locate_orders(const nlohmann::json& body);
std::optional<core::ShortLocateRequest> decode_short_locate_update(std::string_view type, const nlohmann::json& body);

// A locate order's state: PRICE_INQUIRED → Pending, LOCATE_OFFER_RECEIVED → Quoted, LOCATE_OFFER_ACCEPTED and
// LOCATE_FILLED → Accepted, REJECTED → Failed, EXPIRED → Expired; anything else Pending (never Declined).
core::ShortLocateStatus short_locate_order_status(std::string_view state);
// An update's status, by the looser vocabulary of the update types; none or unknown → Pending.
core::ShortLocateStatus short_locate_update_status(const std::optional<std::string>& status);

}  // namespace orvane::dxtrade
