/*
 * Hands out one registered logger per name, made on first use from the default logger's sinks and
 * level.
 */
#include "log_target.hpp"

#include <spdlog/spdlog.h>

#include <string>

namespace orvane::depthscope::detail {

std::shared_ptr<spdlog::logger> log_target(std::string_view name) {
  const std::string key(name);
  if (auto logger = spdlog::get(key)) return logger;
  const auto base = spdlog::default_logger();
  auto logger = std::make_shared<spdlog::logger>(key, base->sinks().begin(), base->sinks().end());
  // Taken once, at creation: later calls return the registered logger without copying the level
  // again.
  logger->set_level(base->level());
  try {
    spdlog::register_logger(logger);
  } catch (const spdlog::spdlog_ex&) {
    // Another thread registered the same target first.
    if (auto existing = spdlog::get(key)) return existing;
  }
  return logger;
}

}  // namespace orvane::depthscope::detail
