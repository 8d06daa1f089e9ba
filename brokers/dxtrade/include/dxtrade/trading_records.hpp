#pragma once
// Orders and positions of the push channel's ORDERS and POSITIONS bodies, read into core's records (either
// form: an object or the array of its values), and the completion of DXtrade orders from the broker's
// alternative keys. Metrics come inside AccountMetricsBody (wire_records.hpp).
//
// One malformed record loses the whole body: a "status" sent as a number costs every order of its message.
// The lenient fields never fail: an order's ids of any shape become text, its numbers sent as text are absent.
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/json/strict_reader.hpp"
#include "core/state/records.hpp"

namespace orvane::dxtrade {

// The body must be an array.
core::json::ReadResult<std::vector<core::Order>> read_order_list(const nlohmann::json& body);
core::json::ReadResult<std::vector<core::Position>> read_position_list(const nlohmann::json& body);

// Fills, in each order and only where the field is absent (an empty text counts as present): account from the
// message's account text when that is not empty; instrument from the smallest key of an "instruments" object;
// side from the sign of quantity (BUY for zero or more); tif from timeInForce; issueTime from createdTime;
// transactionTime from lastFillTime, else modifiedTime (both as UTC text, empty when out of the calendar).
void fill_missing_order_fields(std::vector<core::Order>& orders, std::string_view account);

}  // namespace orvane::dxtrade
