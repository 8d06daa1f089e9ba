#pragma once
// Makes one call that answers through a callback, possibly from another thread, and waits for its answer
// with one time limit for every test: a call that never answers becomes nullopt instead of a hung test.
//
//   auto answer = testkit::answer_of<Answer>([&](auto reply) { dispatcher.invoke("refresh", {}, "main", reply); });
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <utility>

namespace orvane::testkit {

// Long enough for a loaded machine running the suites side by side; short beside ctest's own limit.
inline constexpr std::chrono::seconds kAnswerLimit{20};

template <class Answer, class Call>
std::optional<Answer> answer_of(Call&& call, std::chrono::milliseconds limit = kAnswerLimit) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto answered = promise->get_future();
  std::function<void(Answer)> reply = [promise](Answer a) { promise->set_value(std::move(a)); };
  std::forward<Call>(call)(std::move(reply));
  if (answered.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return answered.get();
}

}  // namespace orvane::testkit
