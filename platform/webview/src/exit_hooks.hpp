#pragma once
// The work that must finish before the process ends, run on the exit path in the order it was added. A hook
// that throws is logged and the next one runs; a hook still running at the time limit is abandoned (its thread
// is left behind), and so are the hooks after it.
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace orvane::platform::webview {

class ExitHooks {
 public:
  void add(std::string name, std::function<void()> hook);
  // Blocks until every hook has run or `limit` has passed; returns the names of the hooks that did not finish.
  std::vector<std::string> run(std::chrono::milliseconds limit);

 private:
  struct Hook {
    std::string name;
    std::function<void()> run;
  };
  std::mutex mutex_;
  std::vector<Hook> hooks_;
};

}  // namespace orvane::platform::webview
