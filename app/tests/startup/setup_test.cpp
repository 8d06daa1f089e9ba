/*
 * Runs setup_app against a fake desktop and checks three results: the state it returns, what the
 * dispatcher then hands out, and the close handler on the main window. Each test makes its own
 * desktop and dispatcher, passes them in with a configuration and inspects them afterwards. The
 * last test adds a command before setup and calls it after, so the handler has to find the state
 * at call time.
 */
#include "app/startup/setup.hpp"

#include <gtest/gtest.h>

#include <string>

#include "app/commands/task_command.hpp"
#include "app/state/shared_app_state.hpp"
#include "core/config/orvane2_config.hpp"
#include "runtime/runtime.hpp"
#include "support/command_call.hpp"
#include "support/session_checks.hpp"
#include "support/fake_desktop.hpp"

namespace orvane::app {
namespace {

using testing::call_command;
using testing::FakeDesktop;

// The theme is set as well, so comparing whole configurations covers more than the depth, and the
// command test has a value to read back.
core::Orvane2Config config_with_depth(std::uint64_t depth) {
  core::Orvane2Config config;
  config.l2.depth = depth;
  config.theme = "midnight";
  return config;
}

TEST(SetupApp, BuildsTheStateWithItsStartValues) {
  // A depth outside what the front end offers is kept as stored: the setup hook checks no range.
  for (std::uint64_t depth : {10u, 25u, 50u}) {
    SCOPED_TRACE(depth);
    FakeDesktop desktop;
    Dispatcher dispatcher;
    const auto config = config_with_depth(depth);
    auto state = setup_app(desktop, config, dispatcher);
    ASSERT_NE(state, nullptr);

    // try_lock does not wait, so this also needs setup_app to have let go of the lock by the time
    // it returns.
    EXPECT_EQ(*state->config.try_lock().value(), config);
    const auto broker = state->broker.status();
    EXPECT_FALSE(broker.broker_connected);
    EXPECT_FALSE(broker.broker_stop_requested);
    EXPECT_EQ(broker.broker_client, nullptr);
    EXPECT_FALSE(broker.has_stream_task);
    EXPECT_FALSE(broker.has_order_log);
    EXPECT_FALSE(broker.has_tunnel);
    EXPECT_FALSE(state->trading_state.try_lock().value()->has_value());
    auto session = state->market_depth.try_lock().value();
    EXPECT_EQ(session->l2_depth, depth);
    EXPECT_FALSE(session->l2_symbol.has_value());
    EXPECT_EQ(session->order_book.symbol, "");
    EXPECT_EQ(session->order_book.update_count, 0u);
    testing::expect_nothing_running(*session);
    EXPECT_FALSE(state->market_depth.depth_changed.load());

    // Both checks compare addresses: handlers must get the very object setup_app returned, not an
    // equal copy. The desktop is a local declared before the dispatcher, so it outlives the
    // dispatcher that refers to it.
    EXPECT_EQ(dispatcher.state<SharedAppState>(), state);
    EXPECT_EQ(dispatcher.state<Desktop>().get(), &desktop);
  }
}

TEST(SetupApp, DefaultConfigurationStartsAtTheDefaultDepth) {
  FakeDesktop desktop;
  Dispatcher dispatcher;
  auto state = setup_app(desktop, core::Orvane2Config{}, dispatcher);
  EXPECT_EQ(state->market_depth.try_lock().value()->l2_depth, core::L2Config{}.depth);
}

TEST(SetupApp, ClosingMainExitsWithZeroAndNothingElseDoes) {
  FakeDesktop desktop({"main", "detached-panel", "locator-panel"});
  Dispatcher dispatcher;
  (void)setup_app(desktop, core::Orvane2Config{}, dispatcher);
  EXPECT_EQ(desktop.labels_with_close_handler(), std::set<std::string>{"main"});

  // An empty answer means that no handler is attached to that label, so closing a panel leaves the
  // exit codes empty.
  EXPECT_FALSE(desktop.request_close("detached-panel").has_value());
  EXPECT_TRUE(desktop.exit_codes().empty());
  // The close is not cancelled: the window closes and the process exits.
  EXPECT_EQ(desktop.request_close("main"), CloseDecision::close);
  EXPECT_EQ(desktop.exit_codes(), std::vector<int>{0});
  EXPECT_TRUE(desktop.emitted().empty());
}

TEST(SetupApp, WithoutAMainWindowAttachesNothing) {
  // The empty set is passed explicitly because FakeDesktop's default already holds "main".
  FakeDesktop desktop(std::set<std::string>{});
  Dispatcher dispatcher;
  auto state = setup_app(desktop, core::Orvane2Config{}, dispatcher);
  EXPECT_NE(state, nullptr);
  EXPECT_TRUE(desktop.labels_with_close_handler().empty());
  EXPECT_EQ(dispatcher.state<SharedAppState>(), state);
}

TEST(SetupApp, TaskCommandsReachTheRegisteredState) {
  runtime::Runtime rt(runtime::RuntimeOptions{.worker_threads = 2});
  Dispatcher dispatcher(rt);
  ASSERT_TRUE(add_task(dispatcher, "get_ui_settings", Keys{},
                       [](const CommandContext& ctx) -> runtime::Task<runtime::Result<std::string, std::string>> {
                         // The lookup happens inside the handler, so the command can be added
                         // before setup_app has registered any state.
                         auto state = ctx.require_state<SharedAppState>();
                         if (!state) co_return runtime::unexpected(state.error());
                         auto config = co_await (*state)->config.lock();
                         co_return config->theme.value_or("none");
                       })
                  .has_value());
  FakeDesktop desktop;
  (void)setup_app(desktop, config_with_depth(10), dispatcher);

  auto answer = call_command(dispatcher, "get_ui_settings");
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(answer.value(), "midnight");
}

}  // namespace
}  // namespace orvane::app
