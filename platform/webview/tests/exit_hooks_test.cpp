/*
 * Checks that hooks run in the order they were added, that a throwing hook does not keep the next
 * one from running, and that run gives back the names of the hooks left unfinished at its limit.
 * Hooks write their name to a shared Trace as they start, so a test can compare what run returned
 * with what really ran. The stuck hook is parked on a future until both lists are checked.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "exit_hooks.hpp"

namespace orvane::platform::webview {
namespace {

using namespace std::chrono_literals;

// Shared with the hooks' thread, which may outlive the test when a hook is stuck.
struct Trace {
  std::mutex mutex;
  std::vector<std::string> ran;
  std::promise<void> release;
  // Made from release, so it must stay declared after it: members are initialised in declaration
  // order.
  std::shared_future<void> released = release.get_future().share();
  void add(std::string name) {
    std::lock_guard lock(mutex);
    ran.push_back(std::move(name));
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mutex);
    return ran;
  }
};

TEST(ExitHooks, RunInOrderAndAFailingHookStopsNoOther) {
  auto trace = std::make_shared<Trace>();
  ExitHooks hooks;
  hooks.add("order-log", [trace] { trace->add("order-log"); });
  hooks.add("throws", [trace] {
    trace->add("throws");
    throw std::runtime_error("disk full");
  });
  hooks.add("last", [trace] { trace->add("last"); });
  // A hook that threw counts as finished, so "throws" is not in the result.
  EXPECT_TRUE(hooks.run(10s).empty());
  EXPECT_EQ(trace->get(), std::vector<std::string>({"order-log", "throws", "last"}));
}

TEST(ExitHooks, AStuckHookIsAbandonedAtTheLimitWithTheHooksAfterIt) {
  auto trace = std::make_shared<Trace>();
  ExitHooks hooks;
  hooks.add("first", [trace] { trace->add("first"); });
  hooks.add("stuck", [trace] {
    trace->add("stuck");
    trace->released.wait();
  });
  hooks.add("after", [trace] { trace->add("after"); });
  auto unfinished = std::async(std::launch::async, [&] { return hooks.run(100ms); });
  // Generous: only a hang fails here.
  ASSERT_EQ(unfinished.wait_for(30s), std::future_status::ready) << "run waited for the stuck hook";
  // "stuck" is in both lists, as it started but did not end; "after" never started, so only run
  // names it.
  EXPECT_EQ(unfinished.get(), std::vector<std::string>({"stuck", "after"}));
  EXPECT_EQ(trace->get(), std::vector<std::string>({"first", "stuck"}));
  trace->release.set_value();
}

TEST(ExitHooks, NoHooksReturnAtOnce) {
  ExitHooks hooks;
  EXPECT_TRUE(hooks.run(10s).empty());
}

}  // namespace
}  // namespace orvane::platform::webview
