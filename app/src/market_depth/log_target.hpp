#pragma once
#include <string_view>

namespace orvane::app::market_depth {

// The target of the forwarders' log records.
inline constexpr std::string_view kTasksLogTarget = "orvane2::l2_tasks";

}  // namespace orvane::app::market_depth
