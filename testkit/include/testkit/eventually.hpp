#pragma once
// Waits for something another thread does, without fixed sleeps: polls `done` until it holds or
// `limit` has passed. A test asserts on the result, so a hang reads as a failure, not a timeout.
#include <chrono>
#include <thread>

namespace orvane::testkit {

template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace orvane::testkit
