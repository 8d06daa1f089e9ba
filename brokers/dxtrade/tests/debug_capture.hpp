#pragma once
// What the decoder writes, caught for the tests: the debug lines (through the debug log's file, switch on or
// off as asked) and plain standard-error lines. Both put the process-wide state back when they end.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/state/debug_log.hpp"
#include "testkit/temp_dir.hpp"

namespace orvane::dxtrade::testing {

inline std::string read_whole(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class DebugLines {
 public:
  explicit DebugLines(bool enabled = true)
      : saved_path_(core::debug_log_path()), saved_enabled_(core::debug_log_enabled()) {
    core::init_debug_log(dir_ / "debug.log", enabled);
  }
  ~DebugLines() { core::init_debug_log(saved_path_.value_or(std::filesystem::path()), saved_enabled_); }
  DebugLines(const DebugLines&) = delete;
  DebugLines& operator=(const DebugLines&) = delete;

  // The messages written so far, without their time stamps.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    std::istringstream in(read_whole(dir_ / "debug.log"));
    for (std::string line; std::getline(in, line);) {
      const auto stamp_end = line.find("] ");
      out.push_back(stamp_end == std::string::npos ? line : line.substr(stamp_end + 2));
    }
    return out;
  }

 private:
  testkit::TempDir dir_{"orvane-dxtrade-debug"};
  std::optional<std::filesystem::path> saved_path_;
  bool saved_enabled_;
};

// Standard error goes to a file while this lives.
class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    const int fd = ::open((dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrCapture() { restore(); }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Everything written, once standard error is back.
  std::string text() {
    restore();
    return read_whole(dir_ / "stderr");
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  testkit::TempDir dir_{"orvane-dxtrade-stderr"};
  int saved_ = -1;
};

}  // namespace orvane::dxtrade::testing
