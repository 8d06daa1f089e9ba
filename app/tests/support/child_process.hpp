#pragma once
// Runs a program to its end with a chosen environment and working folder, capturing both output streams.
#include <chrono>
#include <string>
#include <vector>

namespace orvane::app::testing {

struct ChildResult {
  int exit_status = -1;  // -1 when it did not exit by itself (killed at the time limit or by a signal)
  bool timed_out = false;
  std::string out;
  std::string err;
};

// `env` holds "NAME=value" entries and is the child's whole environment.
ChildResult run_child(const std::string& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& env, const std::string& cwd,
                      std::chrono::milliseconds time_limit = std::chrono::seconds(30));

}  // namespace orvane::app::testing
