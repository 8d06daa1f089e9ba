#include "platform/thread.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace orvane::platform {
namespace {

TEST(Thread, RunWithStackRunsOnAThreadWithTheStackAskedForAndWaits) {
  std::thread::id ran_on;
  bool deep_ok = false;
  ASSERT_TRUE(run_with_stack(64 * 1024 * 1024, [&] {
    ran_on = std::this_thread::get_id();
    // Far past a default thread stack (8 MiB): with the default this frame runs into the guard page.
    volatile char deep[24 * 1024 * 1024];
    deep[0] = 1;
    deep[sizeof deep - 1] = 2;
    deep_ok = deep[0] == 1 && deep[sizeof deep - 1] == 2;
  }));
  EXPECT_TRUE(deep_ok) << "returned before the work was done";
  EXPECT_NE(ran_on, std::this_thread::get_id());
}

}  // namespace
}  // namespace orvane::platform
