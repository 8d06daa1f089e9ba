/*
 * Warns when sequence numbers jump ahead: last=5 then got=9 logs 3 missed.
 */
#include "depthscope/l2_message.hpp"
#include "log_target.hpp"

namespace orvane::depthscope {

void check_seq_gap(std::uint64_t got, std::uint64_t& last) {
  // A last of 0 gives no baseline; at UINT64_MAX, last + 1 would wrap to 0.
  if (last != 0 && last != UINT64_MAX && got > last + 1) {
    detail::log_target("depthscope::quic_client")
        ->warn("L2 QUIC seq gap: {} messages missed (last={}, got={})", got - last - 1, last, got);
  }
  last = got;
}

}  // namespace orvane::depthscope
