/*
 * Follows a command call from invoke to its single answer: matching the name, converting the
 * arguments, running the body inline or as a task, and turning the outcome into a value or an
 * error text. Each test registers small bodies under names from the real table and collects what
 * comes back in Answers. An inline call can be checked as soon as invoke returns, whereas a task
 * answers from a worker thread and must be waited for. The later tests cover refused
 * registrations, the table itself, and calls still unanswered when their reply or runtime goes
 * away.
 */
#include "app/commands/dispatcher.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/commands/command_registrar.hpp"
#include "app/commands/task_command.hpp"
#include "app/shell/shell_commands.hpp"
#include "app/startup/version.hpp"
#include "runtime/runtime.hpp"
#include "testkit/answer_of.hpp"

namespace orvane::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;

// Collects the answers of calls, from whatever thread they come.
class Answers {
 public:
  // The returned function keeps a pointer to this object, which must therefore outlive every call
  // it is given to.
  AnswerFn fn() {
    return [this](Answer a) {
      std::lock_guard lock(mutex_);
      answers_.push_back(std::move(a));
      // Recorded under the same lock as the answer, so an index means the same call in both lists.
      // The flag has to be taken here, on the thread that delivers the answer.
      on_worker_.push_back(runtime::Runtime::on_worker_thread());
      cv_.notify_all();
    };
  }
  // True once at least n answers are held, false on timeout. Extra answers also satisfy it, so
  // tests that require exactly one check count() as well.
  bool wait_for(std::size_t n, std::chrono::milliseconds timeout = testkit::kAnswerLimit) {
    std::unique_lock lock(mutex_);
    // The condition is tested before sleeping, so an answer that came before the wait is not
    // missed.
    return cv_.wait_for(lock, timeout, [&] { return answers_.size() >= n; });
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return answers_.size();
  }
  // Returns a copy, because a later answer may move the list's storage once the lock is released.
  // An index with no answer yet throws.
  Answer at(std::size_t i) {
    std::lock_guard lock(mutex_);
    return answers_.at(i);
  }
  bool on_worker(std::size_t i) {
    std::lock_guard lock(mutex_);
    return on_worker_.at(i);
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Answer> answers_;
  std::vector<bool> on_worker_;
};

// A success is wrapped in "<value ...>", so an unexpected one shows up in the failed comparison
// instead of throwing.
std::string error_of(const Answer& a) {
  return a.has_value() ? "<value " + a.value().dump() + ">" : a.error();
}

class DispatcherTest : public ::testing::Test {
 protected:
  // Two workers, since one test has two bodies that each block until the other is running. The
  // runtime comes before the dispatcher that uses it, so it is destroyed last.
  runtime::Runtime rt_{runtime::RuntimeOptions{.worker_threads = 2}};
  Dispatcher dispatcher_{rt_};
};

TEST_F(DispatcherTest, NamesMatchExactlyAndCaseSensitively) {
  ASSERT_TRUE(register_group(dispatcher_, register_shell_commands).has_value());
  struct Row {
    std::string name;
    bool matches;
  };
  const std::vector<Row> rows = {
      {"get_version", true},
      {"Get_version", false},
      {"GET_VERSION", false},
      {"get_version ", false},
      {" get_version", false},
      {"get_versio", false},
      {"get_version\n", false},
      {"", false},
      {"no_such_command", false},
      // In the table but not registered by anyone yet.
      {"connect_broker", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE("name \"" + row.name + "\"");
    Answers answers;
    // invoke returns whether the name matched a registered command; an unmatched call returns
    // false but still gets an error answer.
    EXPECT_EQ(dispatcher_.invoke(row.name, json::object(), "main", answers.fn()), row.matches);
    // Matched or not, the call is answered before invoke returns: get_version runs inline.
    ASSERT_EQ(answers.count(), 1u);
    if (row.matches) {
      EXPECT_TRUE(answers.at(0).has_value());
    } else {
      EXPECT_EQ(error_of(answers.at(0)), "command " + row.name + " not found");
    }
  }
}

TEST_F(DispatcherTest, GetVersionAnswersTheBuildTextWhateverTheArguments) {
  ASSERT_TRUE(register_group(dispatcher_, register_shell_commands).has_value());
  // The form fixes the length checked below: 8 characters of version, a space and a bracket, 8 hex
  // digits, 6 for "-dirty" and the closing bracket make 25.
  const std::regex form(R"(0\.1\.1377 \([0-9a-f]{8}-dirty\))");
  // The command names no keys, so odd values, and even arguments that are not an object, cannot
  // make it fail.
  for (const json& args :
       {json::object(), json{{"unrelated", 1}, {"alwaysOnTop", "x"}, {"depth", -1}}, json(nullptr)}) {
    Answers answers;
    dispatcher_.invoke("get_version", args, "detached-panel", answers.fn());
    ASSERT_EQ(answers.count(), 1u);
    ASSERT_TRUE(answers.at(0).has_value()) << answers.at(0).error();
    const auto text = answers.at(0).value().get<std::string>();
    EXPECT_EQ(text.size(), 25u);
    EXPECT_TRUE(std::regex_match(text, form)) << text;
    EXPECT_EQ(text, build_version());
  }
}

TEST_F(DispatcherTest, InlineArgumentErrorsAnswerBeforeTheBodyRuns) {
  int ran = 0;
  ASSERT_TRUE(dispatcher_
                  .add_inline("open_locator_panel", Keys{"alwaysOnTop"},
                              [&](const CommandContext&, bool) -> runtime::Result<void, std::string> {
                                ++ran;
                                return {};
                              })
                  .has_value());
  struct Row {
    json args;
    std::string answer;  // "" for null
  };
  const std::vector<Row> rows = {
      {json::object(), "command open_locator_panel missing required key alwaysOnTop"},
      {{{"alwaysOnTop", "true"}},
       "invalid args `alwaysOnTop` for command `open_locator_panel`: invalid type: string \"true\", expected a "
       "boolean"},
      {{{"alwaysOnTop", true}, {"extra", "ignored"}}, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.args.dump());
    Answers answers;
    dispatcher_.invoke("open_locator_panel", row.args, "main", answers.fn());
    ASSERT_EQ(answers.count(), 1u);
    if (row.answer.empty()) {
      ASSERT_TRUE(answers.at(0).has_value());
      // A body that returns no value answers null on success.
      EXPECT_TRUE(answers.at(0).value().is_null());
    } else {
      EXPECT_EQ(error_of(answers.at(0)), row.answer);
    }
  }
  // Three calls were made, but the two with bad arguments were answered without entering the body.
  EXPECT_EQ(ran, 1);
}

TEST_F(DispatcherTest, TaskCommandReturnsAtOnceAndAnswersOnceFromAWorker) {
  std::promise<void> release;
  // A shared future can be copied along with the closure that holds it, which a plain future
  // cannot.
  auto released = release.get_future().share();
  ASSERT_TRUE(
      add_task(dispatcher_, "diag_log", Keys{"msg"},
               [released](const CommandContext& ctx, std::string msg) -> runtime::Result<std::string, std::string> {
                 // Holds the body until the test has seen that no answer exists yet. Were the body
                 // run inside invoke, the release further down would never be reached and the test
                 // would hang here.
                 released.wait();
                 return msg + " from " + ctx.window_label();
               })
          .has_value());
  Answers answers;
  EXPECT_TRUE(dispatcher_.invoke("diag_log", {{"msg", "hello"}}, "locator-panel", answers.fn()));
  EXPECT_EQ(answers.count(), 0u) << "the dispatcher waited for the body";
  release.set_value();
  ASSERT_TRUE(answers.wait_for(1));
  EXPECT_EQ(answers.at(0).value(), "hello from locator-panel");
  EXPECT_TRUE(answers.on_worker(0));
  // Leaves time for a second answer to turn up, which the count below would then show.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(answers.count(), 1u);
}

TEST_F(DispatcherTest, TaskArgumentsConvertInsideTheTaskInParameterOrder) {
  struct Seen {
    std::string symbol;
    double quantity;
    std::optional<double> price;
    std::optional<double> stop_price;
  };
  // Shared with the body, which fills the list from a worker thread, hence the mutex beside it.
  auto seen = std::make_shared<std::vector<Seen>>();
  auto mutex = std::make_shared<std::mutex>();
  ASSERT_TRUE(
      add_task(dispatcher_, "place_order", Keys{"symbol", "quantity", "price", "stopPrice"},
               [seen, mutex](const CommandContext&, std::string symbol, double quantity, std::optional<double> price,
                             std::optional<double> stop) -> runtime::Task<runtime::Result<std::string, std::string>> {
                 // The body has no co_await while the lock is held, so the lock is never carried
                 // across a suspension.
                 std::lock_guard lock(*mutex);
                 seen->push_back({symbol, quantity, price, stop});
                 co_return "placed " + symbol;
               })
          .has_value());
  struct Row {
    json args;
    std::string answer;
  };
  const std::vector<Row> rows = {
      {{{"symbol", "AAPL"}, {"quantity", 100}, {"stopPrice", 99.5}}, "placed AAPL"},
      {{{"symbol", "MSFT"}, {"quantity", 1.5}, {"price", nullptr}, {"stopPrice", nullptr}}, "placed MSFT"},
      {{{"symbol", "AAPL"}, {"quantity", "5"}},
       "invalid args `quantity` for command `place_order`: invalid type: string \"5\", expected f64"},
      // The first failing argument in parameter order is the one named.
      {{{"quantity", "5"}, {"price", "x"}}, "command place_order missing required key symbol"},
      {{{"symbol", "AAPL"}, {"quantity", 1}, {"price", "1"}},
       "invalid args `price` for command `place_order`: invalid type: string \"1\", expected f64"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.args.dump());
    Answers answers;
    dispatcher_.invoke("place_order", row.args, "main", answers.fn());
    // Argument errors of a task also arrive later, because the conversion runs inside the task and
    // not in invoke.
    ASSERT_TRUE(answers.wait_for(1));
    const auto a = answers.at(0);
    EXPECT_EQ(a.has_value() ? a.value().get<std::string>() : a.error(), row.answer);
  }
  std::lock_guard lock(*mutex);
  // Five calls were made and two converted fully; the other three must not have reached the body.
  ASSERT_EQ(seen->size(), 2u) << "a refused call ran its body";
  EXPECT_EQ((*seen)[0].quantity, 100.0);
  // The first row leaves the price out and the second sends null; both reach the body as an absent
  // value.
  EXPECT_FALSE((*seen)[0].price.has_value());
  EXPECT_EQ((*seen)[0].stop_price, 99.5);
  EXPECT_EQ((*seen)[1].quantity, 1.5);
  EXPECT_FALSE((*seen)[1].price.has_value());
  EXPECT_FALSE((*seen)[1].stop_price.has_value());
}

TEST_F(DispatcherTest, TwoCallsAtOnceRunTogetherAndAnswerIndependently) {
  // Each body waits until both are running, so calls run one after the other would time out.
  auto both = std::make_shared<std::latch>(2);
  ASSERT_TRUE(add_task(dispatcher_, "cancel_order", Keys{"orderChainId"},
                       [both](const CommandContext&, std::string id) -> runtime::Result<std::string, std::string> {
                         // Each body counts itself in once, so the latch opens only when both
                         // calls are inside their bodies.
                         both->count_down();
                         const auto deadline = std::chrono::steady_clock::now() + 5s;
                         // Polled with a deadline instead of a plain wait: if the calls ran one
                         // after the other, the first would answer "alone" after five seconds and
                         // not block forever. The loop also copes with try_wait, which may report
                         // false although the latch is open.
                         while (!both->try_wait()) {
                           if (std::chrono::steady_clock::now() > deadline)
                             return runtime::unexpected(std::string("alone"));
                           std::this_thread::sleep_for(1ms);
                         }
                         if (id == "bad") return runtime::unexpected(std::string("Order bad not found"));
                         return "cancelled " + id;
                       })
                  .has_value());
  Answers first;
  Answers second;
  dispatcher_.invoke("cancel_order", {{"orderChainId", "A1"}}, "main", first.fn());
  dispatcher_.invoke("cancel_order", {{"orderChainId", "bad"}}, "main", second.fn());
  ASSERT_TRUE(first.wait_for(1));
  ASSERT_TRUE(second.wait_for(1));
  EXPECT_EQ(first.at(0).value(), "cancelled A1");
  // One call's error stays its own, and the other still gets its value.
  EXPECT_EQ(error_of(second.at(0)), "Order bad not found");
  EXPECT_EQ(first.count(), 1u);
  EXPECT_EQ(second.count(), 1u);
}

TEST_F(DispatcherTest, BodyResultsBecomeAnswers) {
  ASSERT_TRUE(add_task(dispatcher_, "refresh", Keys{}, [](const CommandContext&) -> runtime::Result<void, std::string> {
                return {};
              }).has_value());
  // The keys are added in an order that is not alphabetical, so a conversion through a sorting
  // JSON type would change the text expected below.
  ASSERT_TRUE(add_task(dispatcher_, "get_ui_settings", Keys{},
                       [](const CommandContext&) -> runtime::Result<ordered_json, std::string> {
                         ordered_json out;
                         out["theme"] = "dark";
                         out["splash_timeout_secs"] = 3;
                         out["auto_connect_broker"] = false;
                         return out;
                       })
                  .has_value());
  ASSERT_TRUE(add_task(dispatcher_, "get_hotkeys", Keys{},
                       [](const CommandContext&) -> runtime::Result<std::vector<std::string>, std::string> {
                         // An exception that leaves the body must come back as an error answer
                         // naming the command, not escape into the runtime.
                         throw std::runtime_error("boom");
                       })
                  .has_value());
  struct Row {
    std::string command;
    std::string answer;
  };
  const std::vector<Row> rows = {
      {"refresh", "null"},
      // Records keep their declared key order.
      {"get_ui_settings", R"({"theme":"dark","splash_timeout_secs":3,"auto_connect_broker":false})"},
      {"get_hotkeys", "error: command get_hotkeys failed: boom"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command);
    Answers answers;
    dispatcher_.invoke(row.command, json::object(), "main", answers.fn());
    ASSERT_TRUE(answers.wait_for(1));
    const auto a = answers.at(0);
    // The prefix keeps an error text from passing for a value that happens to read the same.
    EXPECT_EQ(a.has_value() ? a.value().dump() : "error: " + a.error(), row.answer);
  }
}

TEST_F(DispatcherTest, ManagedStateReachesBodies) {
  ASSERT_TRUE(
      add_task(dispatcher_, "get_config", Keys{}, [](const CommandContext& ctx) -> runtime::Result<int, std::string> {
        // State is looked up by type at each call, so the same registration fails before manage
        // and works after it.
        auto value = ctx.require_state<int>();
        if (!value) return runtime::unexpected(value.error());
        // One dereference opens the result, the other follows the pointer to the managed value.
        return **value;
      }).has_value());
  Answers before;
  dispatcher_.invoke("get_config", json::object(), "main", before.fn());
  ASSERT_TRUE(before.wait_for(1));
  EXPECT_EQ(error_of(before.at(0)), "state not managed for command `get_config`");

  dispatcher_.manage(std::make_shared<int>(42));
  Answers after;
  dispatcher_.invoke("get_config", json::object(), "main", after.fn());
  ASSERT_TRUE(after.wait_for(1));
  EXPECT_EQ(after.at(0).value(), 42);
}

// The table fixes both the allowed names and whether each runs inline or as a task, so a
// registration that disagrees with it is refused with a text naming the command.
TEST(DispatcherRegistration, RefusesWhatTheTableDoesNotHold) {
  runtime::Runtime rt(runtime::RuntimeOptions{.worker_threads = 1});
  Dispatcher with_runtime(rt);
  Dispatcher without_runtime;
  auto noop = [](const CommandContext&) -> runtime::Result<void, std::string> { return {}; };
  struct Row {
    const char* what;
    // Each registration happens while its row is being built, so the loop further down only
    // compares results.
    runtime::Result<void, std::string> result;
    std::string error;  // "" when it must succeed
  };
  // Rows run in order: the duplicate follows the first registration.
  std::vector<Row> rows;
  rows.push_back({"a task name", add_task(with_runtime, "refresh", Keys{}, noop), ""});
  rows.push_back({"twice", add_task(with_runtime, "refresh", Keys{}, noop), "command refresh registered twice"});
  rows.push_back({"unknown name", with_runtime.add_inline("Refresh", Keys{}, noop), "no command named Refresh"});
  rows.push_back(
      {"inline name as task", add_task(with_runtime, "get_version", Keys{}, noop), "command get_version runs inline"});
  rows.push_back({"task name inline", with_runtime.add_inline("connect_broker", Keys{}, noop),
                  "command connect_broker runs as a task"});
  rows.push_back({"task without a runtime", add_task(without_runtime, "refresh", Keys{}, noop),
                  "command refresh needs a runtime to run as a task"});
  // Only tasks need a runtime; an inline body registers on a dispatcher without one.
  rows.push_back({"inline without a runtime", without_runtime.add_inline("toggle_debug", Keys{}, noop), ""});
  for (auto& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.error.empty()) {
      EXPECT_TRUE(row.result.has_value()) << row.result.error();
    } else {
      ASSERT_FALSE(row.result.has_value());
      EXPECT_EQ(row.result.error(), row.error);
    }
  }
  // The refused second registration leaves the first in place, while a name that was only ever
  // refused stays unregistered.
  EXPECT_TRUE(with_runtime.is_registered("refresh"));
  EXPECT_FALSE(with_runtime.is_registered("connect_broker"));
}

TEST(DispatcherTable, HoldsFortyThreeDistinctNamesSixOfThemInline) {
  // A set drops repeats, so if one of 43 entries repeated another's name, the size would be 42.
  std::set<std::string_view> names;
  std::vector<std::string_view> inline_names;
  for (const auto& c : kCommands) {
    names.insert(c.name);
    if (c.runs == Runs::inline_body) inline_names.push_back(c.name);
  }
  EXPECT_EQ(names.size(), 43u);
  // Compared as a list, so the inline commands must also keep their order in the table.
  EXPECT_EQ(inline_names, (std::vector<std::string_view>{"get_version", "open_detached_panel", "close_detached_panel",
                                                         "open_locator_panel", "close_locator_panel", "toggle_debug"}));
}

TEST(Reply, ForwardsTheFirstAnswerOnlyAndAnswersWhenDroppedUnanswered) {
  std::vector<std::string> got;
  auto fn = [&](Answer a) { got.push_back(error_of(a)); };
  {
    // Once the first answer has gone out, neither the second one nor the end of the scope sends
    // anything more.
    Reply reply("refresh", fn);
    reply(runtime::unexpected(std::string("first")));
    reply(runtime::unexpected(std::string("second")));
  }
  { Reply dropped("refresh", fn); }
  {
    // The duty to answer moves with the reply: the target answers when it is destroyed and the
    // emptied source stays silent, so this block adds one text, not two.
    Reply moved_from("refresh", fn);
    Reply target = std::move(moved_from);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"first", "command refresh ended without an answer",
                                           "command refresh ended without an answer"}));
}

TEST(DispatcherShutdown, APendingTaskIsAnsweredWhenTheRuntimeGoes) {
  // Declared outside the block so that it outlives the runtime, whose shutdown delivers the
  // answer.
  Answers answers;
  {
    runtime::Runtime rt(runtime::RuntimeOptions{.worker_threads = 1});
    Dispatcher dispatcher(rt);
    ASSERT_TRUE(add_task(dispatcher, "connect_broker", Keys{},
                         [](const CommandContext&) -> runtime::Task<runtime::Result<void, std::string>> {
                           // An hour is far longer than the test runs, so only the shutdown can
                           // end this wait.
                           boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor, 1h);
                           co_await forever.async_wait(boost::asio::use_awaitable);
                           co_return runtime::Result<void, std::string>{};
                         })
                    .has_value());
    dispatcher.invoke("connect_broker", json::object(), "main", answers.fn());
    // Gives the task time to start and reach its timer, so that the shutdown meets a suspended
    // body.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(answers.count(), 0u);
  }
  ASSERT_TRUE(answers.wait_for(1, 1s));
  // Aborted at its wait, or destroyed there unresumed: answered either way, and once.
  EXPECT_THAT(error_of(answers.at(0)), ::testing::AnyOf("command connect_broker was cancelled",
                                                        "command connect_broker ended without an answer"));
  // Cancelling the body and dropping its reply could each produce an answer; together they must
  // give one.
  EXPECT_EQ(answers.count(), 1u);
}

}  // namespace
}  // namespace orvane::app
