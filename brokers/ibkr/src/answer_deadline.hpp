#pragma once
// One wait for a request's answers, bounded as a whole rather than per answer: a peer that keeps sending
// notices must not stretch an operation's time limit.
#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string>

#include "net/tws/client.hpp"

namespace orvane::ibkr {

// A wait's limit as a trader reads it: "30 s", or "250 ms" where it is no whole number of seconds.
inline std::string answer_limit_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{} s", limit.count() / 1000);
  return fmt::format("{} ms", limit.count());
}

class AnswerDeadline {
 public:
  explicit AnswerDeadline(std::chrono::milliseconds limit) : at_(std::chrono::steady_clock::now() + limit) {}

  // The next answer; nullopt once the answers have ended or the deadline has passed.
  std::optional<net::tws::Message> next(net::tws::Subscription& answers) const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(at_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) return answers.try_recv();
    return answers.recv_for(left);
  }

 private:
  std::chrono::steady_clock::time_point at_;
};

}  // namespace orvane::ibkr
