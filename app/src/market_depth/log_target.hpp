#pragma once
#include <string_view>

namespace orvane::app::market_depth {

// The target of the forwarders' log records.
inline constexpr std::string_view kTasksLogTarget = "orvane2::l2_tasks";
// The connects' and the depth commands'.
inline constexpr std::string_view kCommandsLogTarget = "orvane2::l2_cmds";

}  // namespace orvane::app::market_depth
