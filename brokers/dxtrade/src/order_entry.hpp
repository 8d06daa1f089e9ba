#pragma once
// What the three order operations send: the order body that both place_order calls carry byte for byte, and
// the request ids the server's own web client puts on its orders.
#include <optional>
#include <string>
#include <string_view>

#include "core/state/order_request.hpp"

namespace orvane::dxtrade {

// Compact, keys in ascending byte order. The quantity is signed by the side ("SELL" alone is negative) and whole
// non-zero values go out as integers, the way the web client sends share counts; prices are always floats.
std::string order_request_body(const core::OrderRequest& order, std::string_view account_id,
                               const std::optional<std::string>& default_stock_route, std::string_view request_id);

// 1000 to 9999, drawn afresh from a random version-4 UUID for every request.
int draw_request_number();
// Lower-case, hyphenated 8-4-4-4-12.
std::string random_uuid_v4();

// "gwt-uid-{number}-{suffix}": the suffix is the tracking id for orders, a fresh UUID for a position close.
std::string gwt_request_id(std::string_view suffix);

}  // namespace orvane::dxtrade
