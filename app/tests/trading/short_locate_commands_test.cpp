/*
 * Follows the short locate commands from the call to their effects: what the fake broker receives,
 * which lines are logged, which events are emitted and what is answered. Requesting, accepting and
 * declining need a connection and go to the broker. The two reading commands answer from the
 * snapshot in the shared state, so their tests never connect. LogCapture swaps the process-wide
 * default logger, so it has to exist before the call whose lines are checked.
 */
#include "app/trading/short_locate_commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <vector>

#include "core/state/record_json.hpp"
#include "desk_fixture.hpp"

namespace orvane::app {
namespace {

using testing::DeskTest;
using testing::Op;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Collects the structured log's messages while it lives, and puts the previous logger back.
class LogCapture {
 public:
  // The logger in use is saved before the body below replaces it.
  LogCapture() : previous_(spdlog::default_logger()) {
    // The pattern keeps the bare message, and the empty line ending means that captured lines
    // compare equal without a trailing newline.
    sink_->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::local, ""));
    auto logger = std::make_shared<spdlog::logger>("orvane2", sink_);
    // Messages below info are dropped and do not appear in lines().
    logger->set_level(spdlog::level::info);
    spdlog::set_default_logger(logger);
  }
  ~LogCapture() { spdlog::set_default_logger(previous_); }
  std::vector<std::string> lines() const { return sink_->last_formatted(); }

 private:
  // Holds a share of the replaced logger, so it is still there to be put back.
  std::shared_ptr<spdlog::logger> previous_;
  // Keeps the last 64 messages; older ones would be overwritten. It is created by this
  // initializer, before the constructor's body uses it.
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
};

// A request with fixed quantity, destination and creation time and no quote, so that tests differ
// only in id, symbol and status.
core::ShortLocateRequest locate(std::string id, std::string symbol, core::ShortLocateStatus status) {
  core::ShortLocateRequest r;
  r.id = std::move(id);
  r.symbol = std::move(symbol);
  r.requestedQuantity = 500;
  r.destination = "LOCATE-A";
  r.status = status;
  r.createdAt = "2024-05-01T14:30:00Z";
  return r;
}

class ShortLocateTest : public DeskTest {};

TEST_F(ShortLocateTest, BrokerCommandsPassTheirValues) {
  connect();
  struct Case {
    const char* command;
    nlohmann::json args;
    Op op;
    // The broker call's arguments as text, in the order they were passed.
    std::vector<std::string> sent;
  };
  // Upper-casing follows Unicode and may lengthen the text: "straße" has six letters and becomes
  // the seven of "STRASSE". A negative quantity and an empty destination are passed on, not
  // refused.
  const std::vector<Case> cases{
      // Only the symbol is upper-cased; the destination chosen in the panel goes along unchanged.
      {"request_short_locate",
       {{"symbol", "aapl"}, {"quantity", 500}, {"destination", "Locate Desk b"}},
       Op::RequestShortLocate,
       {"AAPL", "500", "Locate Desk b"}},
      {"request_short_locate",
       {{"symbol", "straße"}, {"quantity", -1}, {"destination", ""}},
       Op::RequestShortLocate,
       {"STRASSE", "-1", ""}},
      {"accept_short_locate", {{"locateId", "loc-Ab1"}}, Op::AcceptShortLocate, {"loc-Ab1"}},
      {"decline_short_locate", {{"locateId", "loc-Ab2"}}, Op::DeclineShortLocate, {"loc-Ab2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(sent_by(c.command, c.args, c.op, nullptr), c.sent);
  }
}

TEST_F(ShortLocateTest, BrokerCommandFailures) {
  // The same calls run twice, first without a connection and then against a broker that refuses
  // them, so the two kinds of error can be told apart.
  const std::vector<std::pair<const char*, nlohmann::json>> calls{
      {"request_short_locate", {{"symbol", "AAPL"}, {"quantity", 100}, {"destination", "D"}}},
      {"accept_short_locate", {{"locateId", "L1"}}},
      {"decline_short_locate", {{"locateId", "L1"}}},
  };
  for (const auto& [command, args] : calls) {
    SCOPED_TRACE(command);
    EXPECT_EQ(error_of(call(command, args)), "Not connected");
  }
  connect();
  for (auto op : {Op::RequestShortLocate, Op::AcceptShortLocate, Op::DeclineShortLocate}) {
    // This failure stays in force, so each of the three calls below meets it.
    broker_->fail(op, core::CoreError::http("Short locate not supported"));
  }
  for (const auto& [command, args] : calls) {
    SCOPED_TRACE(command);
    // The CoreError's text alone, nothing added.
    EXPECT_EQ(error_of(call(command, args)), "HTTP error: Short locate not supported");
  }
  // A fractional quantity is refused before the body runs.
  EXPECT_FALSE(call("request_short_locate", {{"symbol", "AAPL"}, {"quantity", 10.5}, {"destination", "D"}}));
  // The line break in the id has to be caught before the broker is asked, which the count below
  // confirms.
  EXPECT_EQ(error_of(call("accept_short_locate", {{"locateId", "L1\r\n"}})),
            "Invalid locateId: control characters are not allowed");
  // Three is one for each command from the loop run while connected. The calls made before
  // connecting, the fractional quantity and the id with control characters added none.
  EXPECT_EQ(broker_->count(Op::RequestShortLocate) + broker_->count(Op::AcceptShortLocate) +
                broker_->count(Op::DeclineShortLocate),
            3u);
}

TEST_F(ShortLocateTest, DestinationsAreLoggedEmittedAndAnswered) {
  {
    // The block ends this capture before the second one starts, so the second saves the original
    // logger and not this one.
    LogCapture log;
    auto answer = call("get_short_locate_destinations");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, nlohmann::ordered_json::array());
    EXPECT_THAT(log.lines(), ElementsAre("[cmd] get_short_locate_destinations ENTER",
                                         "[cmd] get_short_locate_destinations -> 0 items: []"));
    // An empty list is still emitted, once, so the front end learns that there are no
    // destinations.
    ASSERT_EQ(sink_->count("short-locate-destinations"), 1u);
    EXPECT_EQ(sink_->last("short-locate-destinations")->payload, "[]");
    EXPECT_TRUE(sink_->last("short-locate-destinations")->target.is_all_windows());
  }
  core::AppState s;
  // The quotes and the newline show that both the JSON and the log line escape them; a raw newline
  // would split the log line in two.
  s.short_locate_destinations = {"NSDQ", "say \"hi\"\n"};
  set_snapshot(s);
  sink_->fail_with("window gone");  // a failed emit changes nothing
  LogCapture log;
  auto answer = call("get_short_locate_destinations");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->dump(), R"(["NSDQ","say \"hi\"\n"])");
  // The log separates its items with a comma and a space, the answer and the event with a bare
  // comma, so the texts are compared separately.
  EXPECT_THAT(log.lines(), ElementsAre("[cmd] get_short_locate_destinations ENTER",
                                       R"([cmd] get_short_locate_destinations -> 2 items: ["NSDQ", "say \"hi\"\n"])"));
  // The sink records the event even though the emit was set to fail.
  EXPECT_EQ(sink_->last("short-locate-destinations")->payload, R"(["NSDQ","say \"hi\"\n"])");
}

TEST_F(ShortLocateTest, RequestsAreEmittedOneByOneThenAnswered) {
  {
    LogCapture log;
    auto answer = call("get_short_locate_requests");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, nlohmann::ordered_json::array());
    EXPECT_THAT(log.lines(), ElementsAre("[cmd] get_short_locate_requests ENTER",
                                         "[cmd] get_short_locate_requests -> 0 items"));
    // Requests go out one event each, so an empty list emits nothing, unlike the destinations.
    EXPECT_EQ(sink_->count("short-locate-update"), 0u);
  }
  auto quoted = locate("L2", "MSFT", core::ShortLocateStatus::Quoted);
  quoted.quote = core::ShortLocateQuote{500, 0.01, 5, "2024-05-01T15:00:00Z"};
  // One pending, one quoted and one declined request: all are expected back, so nothing is
  // filtered by status.
  const std::vector<core::ShortLocateRequest> held{locate("L1", "AAPL", core::ShortLocateStatus::Pending), quoted,
                                                   locate("L3", "TSLA", core::ShortLocateStatus::Declined)};
  core::AppState s;
  s.short_locate_requests = held;
  set_snapshot(s);

  LogCapture log;
  auto answer = call("get_short_locate_requests");
  ASSERT_TRUE(answer) << answer.error();
  // Only the number of requests is logged here, not their content.
  EXPECT_THAT(log.lines(), ElementsAre("[cmd] get_short_locate_requests ENTER",
                                       "[cmd] get_short_locate_requests -> 3 items"));
  const auto events = sink_->events_named("short-locate-update");
  ASSERT_EQ(events.size(), 3u);
  // The expected array is joined from the texts of the single records, with a comma before each
  // but the first, so the answer has to match the events byte for byte.
  std::string expected_answer = "[";
  for (std::size_t i = 0; i < held.size(); ++i) {
    EXPECT_EQ(events[i].payload, core::to_json_text(held[i]));
    EXPECT_TRUE(events[i].target.is_all_windows());
    expected_answer += (i ? "," : "") + core::to_json_text(held[i]);
  }
  // The answer carries the records in their declared key order, as the events do.
  EXPECT_EQ(answer->dump(), expected_answer + "]");
}

}  // namespace
}  // namespace orvane::app
