#pragma once
// What one named logger writes while the capture lives, each line formatted "level text", at every level
// down to DEBUG. The logger is registered under the name, so code that looks it up by name writes here; or
// what the default logger writes.
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <string>

#include "testkit/eventually.hpp"

namespace orvane::testkit {

class CapturedLog {
 public:
  // The ring holds its `lines` up front: a capture of a few lines is cheaper made small.
  explicit CapturedLog(std::string name, std::size_t lines = 100'000)
      : name_(std::move(name)), sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(lines)) {
    spdlog::drop(name_);
    sink_->set_pattern("%l %v");
    auto logger = std::make_shared<spdlog::logger>(name_, sink_);
    logger->set_level(spdlog::level::debug);
    spdlog::register_logger(logger);
  }
  struct DefaultLogger {};
  // The default logger's records instead: the program's own target and whatever logs through spdlog's
  // default interface. The default logger before it comes back when the capture ends.
  explicit CapturedLog(DefaultLogger, std::size_t lines = 100'000)
      : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(lines)), previous_(spdlog::default_logger()) {
    sink_->set_pattern("%l %v");
    auto logger = std::make_shared<spdlog::logger>(previous_ ? previous_->name() : std::string(), sink_);
    logger->set_level(spdlog::level::debug);
    spdlog::set_default_logger(logger);
  }
  ~CapturedLog() {
    if (previous_) {
      spdlog::set_default_logger(previous_);
    } else {
      spdlog::drop(name_);
    }
  }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  std::string text() const {
    std::string all;
    for (const auto& line : sink_->last_formatted()) all += line;
    return all;
  }
  // Waits until some line holds `part`.
  bool shows(const std::string& part) const {
    return eventually([&] { return text().find(part) != std::string::npos; });
  }

 private:
  std::string name_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  std::shared_ptr<spdlog::logger> previous_;  // for a capture of the default logger
};

}  // namespace orvane::testkit
