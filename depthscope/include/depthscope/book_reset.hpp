#pragma once
// A client's new connection to its source starts the book over. A snapshot only inserts the rows it lists,
// so rows the old connection left at positions the new one never sends would stay on the ladder for good.
//
// The client sends book_reset() on its depth channel once the new connection is subscribed and before any
// record of that connection; the depth forwarder then puts an empty book in place. On the depth channel the
// marker keeps its place among the records, which no flag beside the channel could. Sending it for the first
// connection too is harmless: an empty book stays empty and draws nothing. A level-1 session, or one whose depth
// was switched off, has no depth reader: a failed send of the marker is no reason to end the connection.
//
// The marker is an ordinary depth record that no source produces: a delete of position INT32_MIN priced NaN
// with size 0. Whoever does not know it applies a delete of a position that holds no row.
#include <cmath>
#include <cstdint>
#include <limits>

#include "depthscope/records.hpp"

namespace orvane::depthscope {

inline DepthUpdate book_reset() {
  return DepthUpdate{std::numeric_limits<std::int32_t>::min(),
                     BookSide::Bid,
                     DepthOperation::Delete,
                     std::numeric_limits<double>::quiet_NaN(),
                     0,
                     {}};
}

inline bool is_book_reset(const DepthUpdate& update) {
  return update.position == std::numeric_limits<std::int32_t>::min() && update.operation == DepthOperation::Delete &&
         update.size == 0 && std::isnan(update.price);
}

}  // namespace orvane::depthscope
