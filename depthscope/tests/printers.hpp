/*
 * Streams a market level or a depth record as one short line, so that a failed comparison shows
 * its field values; the printers only read their argument and share no state.
 */
#pragma once
// Readable failure messages for the library's records.
#include <ostream>
#include <variant>

#include "depthscope/aggregated_level.hpp"
#include "depthscope/l2_message.hpp"
#include "depthscope/order_book.hpp"
#include "depthscope/records.hpp"

// GoogleTest finds a printer in the namespace of its type.
namespace orvane::runtime::market {

inline void PrintTo(const AggregatedLevel& l, std::ostream* os) {
  // 17 significant digits tell any two different doubles apart: 0.1 comes out as
  // 0.10000000000000001. The setting stays on the stream after the return.
  os->precision(17);
  *os << "{" << l.price << ", " << l.total_size << ", [";
  for (const auto& [name, size] : l.exchanges) *os << "(" << name << ", " << size << ")";
  *os << "]}";
}

}  // namespace orvane::runtime::market

namespace orvane::depthscope {

inline void PrintTo(const BookRow& r, std::ostream* os) {
  *os << "{" << r.exchange << ", " << r.price << ", " << r.size << "}";
}
// Any side other than Bid reads as "ask". The cast prints the operation's number.
inline void PrintTo(const DepthUpdate& u, std::ostream* os) {
  *os << "{pos " << u.position << (u.side == BookSide::Bid ? " bid" : " ask") << " op " << static_cast<int>(u.operation)
      << " " << u.price << " x " << u.size << " " << u.exchange << "}";
}
inline void PrintTo(const SnapshotEntry& e, std::ostream* os) {
  *os << "{" << e.position << " " << e.side << " " << e.price << " x " << e.size << " " << e.exchange << "}";
}
inline void PrintTo(const L2Envelope& e, std::ostream* os) {
  *os << "seq " << e.seq << " kind " << e.body.index();
  // Other kinds of body show only their zero-based variant index; get_if gives null for them
  // instead of throwing.
  if (const auto* d = std::get_if<L2Depth>(&e.body)) {
    *os << " {" << d->symbol << " pos " << d->position << " op " << d->operation << " " << d->side << " " << d->price
        << " x " << d->size << " " << d->exchange << "}";
  }
}

}  // namespace orvane::depthscope
