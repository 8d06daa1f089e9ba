// Which of the page's commands are answered once every registration that start-up makes has run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/fake_desktop.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/commands/command_registrar.hpp"
#include "app/desktop.hpp"
#include "app/startup/startup.hpp"
#include "runtime/runtime.hpp"

namespace orvane::app {
namespace {

// Compares the commands that start-up registers with a written list. Both sides follow the order
// of kCommands, so a new command belongs at the same place in the list as in the table.
TEST(CommandTable, EveryBuiltCommandIsRegistered) {
  runtime::Runtime rt;
  Dispatcher dispatcher(rt);
  testing::FakeDesktop desktop;
  ASSERT_TRUE(register_backend_commands(dispatcher));
  // The window commands need a desktop to act on, so they are registered apart from the backend
  // ones, here with a fake.
  ASSERT_TRUE(register_group(dispatcher, register_window_commands, desktop));

  const std::vector<std::string> expected{
      "connect_broker",
      "disconnect_broker",
      "switch_account",
      "get_trading_state",
      "place_order",
      "cancel_order",
      "close_position",
      "close_symbol_position",
      "search_symbol",
      "subscribe_quotes",
      "refresh",
      "get_hotkeys",
      "get_short_locate_destinations",
      "get_short_locate_requests",
      "request_short_locate",
      "accept_short_locate",
      "decline_short_locate",
      "get_session_orders",
      "diag_log",
      "connect_l1",
      "connect_l2",
      "disconnect_l2",
      "set_l2_depth",
      "toggle_depth_off",
      "toggle_depth_on",
      "get_config",
      "save_config",
      "get_l2_settings",
      "save_l2_settings",
      "get_version",
      "connect_symbol",
      "close_window",
      "save_theme",
      "get_ui_settings",
      "get_order_settings",
      "save_order_settings",
      "save_hotkeys",
      "open_detached_panel",
      "close_detached_panel",
      "open_locator_panel",
      "close_locator_panel",
      "toggle_debug",
      "get_l2_status",
  };
  std::vector<std::string> registered;
  // Walking the table instead of the expected list also catches a command that is registered but
  // not listed. The dispatcher's own test counts 43 names in the table, and the list has 43
  // entries, so no table entry may be left unanswered.
  for (const auto& command : kCommands) {
    if (dispatcher.is_registered(command.name)) registered.emplace_back(command.name);
  }
  EXPECT_EQ(registered, expected);
}

}  // namespace
}  // namespace orvane::app
