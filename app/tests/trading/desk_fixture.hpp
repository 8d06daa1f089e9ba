#pragma once
// The trading desk's commands behind a real dispatcher and runtime, against the scriptable fake broker: a test
// scripts the snapshot and the broker, calls a command by name with JSON arguments as the page would, and
// looks at the answer, the broker's calls and the events.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/commands/command_registrar.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/state/shared_app_state.hpp"
#include "app/trading/trading_desk_commands.hpp"
#include "core/config/orvane2_config.hpp"
#include "core/state/app_state.hpp"
#include "runtime/runtime.hpp"
#include "support/command_call.hpp"
#include "testkit/fake_broker.hpp"
#include "testkit/recording_sink.hpp"

namespace orvane::app::testing {

using Op = testkit::FakeBroker::Op;

class DeskTest : public ::testing::Test {
 protected:
  DeskTest() : dispatcher_(rt_), state_(std::make_shared<SharedAppState>(core::Orvane2Config{})) {
    dispatcher_.manage(state_);
    dispatcher_.manage<core::EventSink>(sink_);
    auto registered = register_group(dispatcher_, register_trading_desk_commands);
    EXPECT_TRUE(registered) << (registered ? "" : registered.error());
  }

  // The answer of one call, as the page would receive it; a call that never answers fails the test.
  Answer call(std::string_view command, nlohmann::json args = nlohmann::json::object()) {
    return call_command(dispatcher_, command, std::move(args));
  }
  static std::string error_of(const Answer& answer) { return testing::error_of(answer); }

  // The arguments of the one broker call of `op` that `command` made, after checking that the command answered
  // the broker's confirmation `answer` unchanged.
  std::vector<std::string> sent_by(std::string_view command, const nlohmann::json& args, Op op,
                                   const nlohmann::ordered_json& answer) {
    const auto before = broker_->count(op);
    auto answered = call(command, args);
    if (!answered) {
      ADD_FAILURE() << command << " failed: " << answered.error();
      return {};
    }
    EXPECT_EQ(*answered, answer);
    EXPECT_EQ(broker_->count(op), before + 1);
    return broker_->calls_of(op).back().args;
  }

  void connect() { state_->broker.store_broker(broker_); }
  void set_snapshot(core::AppState snapshot) { *state_->trading_state.try_lock().value() = std::move(snapshot); }

  std::shared_ptr<testkit::FakeBroker> broker_ = std::make_shared<testkit::FakeBroker>();
  std::shared_ptr<testkit::RecordingSink> sink_ = std::make_shared<testkit::RecordingSink>();
  // Declared after what its tasks use, so that it ends (and aborts them) first.
  runtime::Runtime rt_;
  Dispatcher dispatcher_;
  std::shared_ptr<SharedAppState> state_;
};

inline core::Position position(std::optional<std::string> symbol, std::optional<double> quantity,
                               std::optional<std::string> position_code = std::nullopt) {
  core::Position p;
  p.symbol = std::move(symbol);
  p.quantity = quantity;
  if (position_code) p.positionKey = core::PositionKey{std::nullopt, std::move(position_code)};
  return p;
}

inline core::Instrument instrument(std::optional<std::string> symbol, std::optional<std::string> id = std::nullopt,
                                   std::optional<std::string> description = std::nullopt) {
  core::Instrument i;
  i.symbol = std::move(symbol);
  i.id = std::move(id);
  i.description = std::move(description);
  return i;
}

}  // namespace orvane::app::testing
