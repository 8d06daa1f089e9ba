// What a registrar hands a command body by the types of its leading parameters, and which registration error
// it keeps.
#include "app/commands/command_registrar.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "core/state/event_sink.hpp"
#include "core/state/front_end_events.hpp"
#include "runtime/runtime.hpp"
#include "support/command_call.hpp"
#include "testkit/recording_sink.hpp"

namespace orvane::app {
namespace {

using testing::call_command;
using testing::error_of;

// Handed to the dispatcher as managed state, so bodies can ask for it by reference or by shared
// pointer.
struct Counter {
  int value = 0;
};
// Given to the registrar through provide, not managed by the dispatcher.
struct Service {
  std::string name;
};

class CommandRegistrarTest : public ::testing::Test {
 protected:
  // Declared before the dispatcher that is built on it, so it is also destroyed after it.
  runtime::Runtime rt;
  Dispatcher dispatcher{rt};
};

TEST_F(CommandRegistrarTest, BodiesReceiveWhatTheyAskForByType) {
  auto counter = std::make_shared<Counter>();
  auto sink = std::make_shared<testkit::RecordingSink>();
  dispatcher.manage(counter);
  // Managed under the interface type, because bodies ask for core::EventSink and the lookup goes
  // by type.
  dispatcher.manage<core::EventSink>(sink);

  CommandRegistrar r(dispatcher);
  r.provide(std::make_shared<Service>(Service{"provided"}));
  // A reference, a shared pointer, the runtime, the event sink and the context, then the one argument.
  r.task("refresh", Keys{"n"},
         [expected = &rt](Counter& by_ref, std::shared_ptr<Counter> by_pointer, runtime::Runtime& runtime,
                          core::EventSink& events, const CommandContext& ctx, const Service& service,
                          std::int64_t n) -> runtime::Result<std::string, std::string> {
           by_ref.value += static_cast<int>(n);
           (void)core::emit_named_event(events, "ran", nullptr);
           return service.name + " " + std::to_string(by_pointer->value) + " " + std::string(ctx.command()) + " " +
                  (&runtime == expected ? "this runtime" : "another runtime");
         });
  r.inline_body("get_version", [](const Service& service) { return nlohmann::ordered_json(service.name); });
  ASSERT_TRUE(r.result()) << r.result().error();

  // The 2 in the answer is read through the pointer after being added through the reference, so
  // both reach the same counter.
  EXPECT_EQ(error_of(call_command(dispatcher, "refresh", {{"n", 2}})), "<ok: \"provided 2 refresh this runtime\">");
  EXPECT_EQ(counter->value, 2);
  EXPECT_EQ(sink->count("ran"), 1u);
  EXPECT_EQ(error_of(call_command(dispatcher, "get_version")), "<ok: \"provided\">");
}

// No Counter is managed here, yet registration succeeds: the need is looked up when the command is
// called. The unreadable "two" is reported first, and only a call with good arguments learns of
// the missing state.
TEST_F(CommandRegistrarTest, AMissingNeedAnswersItsTextAfterTheArgumentsAreChecked) {
  int ran = 0;
  CommandRegistrar r(dispatcher);
  r.task("refresh", Keys{"n"}, [&ran](Counter&, std::int64_t) { ++ran; });
  ASSERT_TRUE(r.result());
  const auto bad_argument = error_of(call_command(dispatcher, "refresh", {{"n", "two"}}));
  EXPECT_NE(bad_argument.find("`n`"), std::string::npos) << bad_argument;
  EXPECT_EQ(error_of(call_command(dispatcher, "refresh", {{"n", 1}})), "state not managed for command `refresh`");
  EXPECT_EQ(ran, 0);
}

// The second "refresh" would be an error of its own, but the unknown name came first and is the
// one kept. The last name is valid and is still not registered.
TEST_F(CommandRegistrarTest, KeepsTheFirstErrorAndRegistersNothingAfterIt) {
  CommandRegistrar r(dispatcher);
  r.task("refresh", [] {});
  r.task("no_such_command", [] {});
  r.task("refresh", [] {});
  r.task("get_trading_state", [] {});
  EXPECT_EQ(r.result().error(), "no command named no_such_command");
  EXPECT_TRUE(dispatcher.is_registered("refresh"));
  EXPECT_FALSE(dispatcher.is_registered("get_trading_state"));
}

}  // namespace
}  // namespace orvane::app
