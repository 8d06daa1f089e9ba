#include "startup/logger.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <memory>

#include "core/json/text_writer.hpp"
#include "runtime/text/quoted_text.hpp"

namespace orvane::app {

namespace {

// spdlog writes levels in lower case; records here read "INFO", "WARN", "ERROR".
class UpperLevel final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    static constexpr std::string_view kNames[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR", "CRIT", "OFF"};
    const auto name = kNames[static_cast<std::size_t>(msg.level)];
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<UpperLevel>(); }
};

std::atomic<bool> g_installed{false};
spdlog::sink_ptr g_sink;

std::shared_ptr<spdlog::logger> target_logger(std::string_view target) {
  if (target == kLogTarget) return spdlog::default_logger();
  const std::string name(target);
  // A logger registered under the target takes its records even before install (a test's capture of it).
  if (auto existing = spdlog::get(name)) return existing;
  if (!g_sink) return spdlog::default_logger();
  auto logger = std::make_shared<spdlog::logger>(name, g_sink);
  logger->set_level(spdlog::level::info);
  // Two threads may make the same target at once; the registry keeps the first.
  try {
    spdlog::register_logger(logger);
  } catch (const spdlog::spdlog_ex&) {
    if (auto existing = spdlog::get(name)) return existing;
  }
  return logger;
}

}  // namespace

bool colour_enabled(const char* no_color) {
  if (no_color == nullptr || *no_color == '\0') return true;
  return !core::json::is_valid_utf8(no_color);
}

runtime::Result<void, std::string> install_logger(bool colour) {
  if (g_installed.exchange(true)) return runtime::unexpected(std::string("a logger is already installed"));
  try {
    // Colour sequences are written whenever colour is on, also into a pipe or a file.
    auto sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(colour ? spdlog::color_mode::always
                                                                             : spdlog::color_mode::never);
    auto formatter =
        std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc, spdlog::details::os::default_eol);
    formatter->add_flag<UpperLevel>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %v");
    sink->set_formatter(std::move(formatter));
    auto logger = std::make_shared<spdlog::logger>(std::string(kLogTarget), sink);
    logger->set_level(spdlog::level::info);
    g_sink = sink;
    spdlog::set_default_logger(logger);
    spdlog::set_level(spdlog::level::info);
  } catch (const std::exception& e) {
    return runtime::unexpected(std::string("cannot install the logger: ") + e.what());
  }
  return {};
}

void log_info(std::string_view message, std::string_view target) {
  target_logger(target)->info("{}", message);
}
void log_warn(std::string_view message, std::string_view target) {
  target_logger(target)->warn("{}", message);
}
void log_error(std::string_view message, std::string_view target) {
  target_logger(target)->error("{}", message);
}

void log_platform_record(const platform::webview::PlatformLogRecord& record) {
  using platform::webview::PlatformLogLevel;
  const auto level = record.level == PlatformLogLevel::error     ? spdlog::level::err
                     : record.level == PlatformLogLevel::warning ? spdlog::level::warn
                     : record.level == PlatformLogLevel::info    ? spdlog::level::info
                                                                 : spdlog::level::debug;
  auto logger = target_logger(record.domain.empty() ? std::string_view("glib") : record.domain);
  if (!logger->should_log(level)) return;
  // Library texts carry outside text too (a page's address, a server's answer).
  std::string message;
  runtime::text::append_escaped(message, record.message, false);
  logger->log(level, "{}", message);
  // A library's fatal error aborts the process as soon as this returns.
  if (level == spdlog::level::err) logger->flush();
}

}  // namespace orvane::app
