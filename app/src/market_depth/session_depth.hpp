#pragma once
// The session's depth limits, shared by the connects and the depth commands.
#include <cstdint>
#include <limits>

namespace orvane::app::market_depth {

// No session shows fewer levels than this.
inline constexpr std::uint64_t kMinDepth = 10;
// The most set_l2_depth accepts; a connect's depth has no upper bound.
inline constexpr std::uint64_t kMaxDepth = 30;

// A depth as the rows of an IBKR depth subscription. A connect's depth is unbounded: beyond the 32-bit range
// it stays at the largest number of rows rather than wrapping to a small one.
constexpr std::uint32_t subscription_rows(std::uint64_t depth) {
  constexpr std::uint64_t largest = std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(depth < largest ? depth : largest);
}

}  // namespace orvane::app::market_depth
