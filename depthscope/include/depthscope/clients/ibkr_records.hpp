#pragma once
// How what an Interactive Brokers gateway delivers becomes the library's records.
#include <cstdint>
#include <optional>
#include <string_view>

#include "depthscope/records.hpp"
#include "net/tws/records.hpp"

namespace orvane::depthscope {

// Gateway sizes are floats; records carry whole shares. Truncates toward zero, clamps to the 64-bit range,
// and reads not-a-number as 0.
std::int64_t saturating_size(double size);

// Side 1 is the bid, every other value the ask; operations 0 and 2 are insert and delete, anything else an
// update.
DepthUpdate depth_update_from(const net::tws::DepthRow& row);

// The time is the trade's second at UTC ("09:30:05"), whatever the computer's zone.
TradeTick trade_tick_from(const net::tws::TickByTick& trade);

// Tick type 8 (Volume) counts in lots of 100; nullopt for a size of any other tick type.
std::optional<RtVolume> volume_from(const net::tws::TickSize& tick);

// One RT Volume print ("price;size;time ms;total volume;vwap;single trade flag"): the running volume and
// the trade it reports, the trade's time in the computer's local zone. nullopt when the print is unusable.
struct RtVolumePrint {
  RtVolume volume;
  TradeTick trade;

  bool operator==(const RtVolumePrint&) const = default;
};
std::optional<RtVolumePrint> parse_rt_volume(std::string_view print);

}  // namespace orvane::depthscope
