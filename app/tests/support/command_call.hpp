#pragma once
// One command call through a dispatcher, as the page makes it, waited for with a limit: a call that never
// answers fails the test instead of hanging it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "app/commands/dispatcher.hpp"
#include "testkit/answer_of.hpp"

namespace orvane::app::testing {

inline Answer call_command(Dispatcher& dispatcher, std::string_view command,
                           nlohmann::json args = nlohmann::json::object()) {
  auto answer = testkit::answer_of<Answer>(
      [&](AnswerFn reply) { dispatcher.invoke(command, std::move(args), "main", std::move(reply)); });
  if (!answer) {
    ADD_FAILURE() << command << " did not answer";
    return runtime::unexpected(std::string("no answer"));
  }
  return std::move(*answer);
}

// The answer's error text, or a marker with the value it succeeded with: one string to compare in a table.
inline std::string error_of(const Answer& answer) {
  return answer ? "<ok: " + answer->dump() + ">" : answer.error();
}

}  // namespace orvane::app::testing
