#pragma once
#include <spdlog/logger.h>

#include <memory>
#include <string_view>

namespace orvane::depthscope::detail {

// The library logs under targets named after its modules ("depthscope::quic_client", ...). A target's
// logger writes to whatever sinks the default logger has when the target is first used.
std::shared_ptr<spdlog::logger> log_target(std::string_view name);

}  // namespace orvane::depthscope::detail
