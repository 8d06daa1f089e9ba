// Which of the page's commands are answered once every registration that start-up makes has run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/fake_desktop.hpp"
#include "app/desktop.hpp"
#include "app/dispatcher.hpp"
#include "app/shell_commands.hpp"
#include "app/trading/account_switch.hpp"
#include "app/trading/broker_connection.hpp"
#include "app/trading/session_orders.hpp"
#include "app/trading/trading_desk_commands.hpp"
#include "app/trading/trading_refresh.hpp"
#include "runtime/runtime.hpp"

namespace orvane::app {
namespace {

TEST(CommandTable, EveryBuiltCommandIsRegistered) {
  runtime::Runtime rt;
  Dispatcher dispatcher(rt);
  testing::FakeDesktop desktop;
  for (auto registered : {register_shell_commands(dispatcher), register_window_commands(dispatcher, desktop),
                          register_broker_connection_commands(dispatcher), register_account_switch_command(dispatcher),
                          register_trading_refresh_commands(dispatcher), register_session_orders_command(dispatcher),
                          register_trading_desk_commands(dispatcher)}) {
    ASSERT_TRUE(registered) << registered.error();
  }

  // All of the table but the market-depth session's seven (connect_l1, connect_l2, disconnect_l2, set_l2_depth,
  // toggle_depth_off, toggle_depth_on, connect_symbol) and the configuration's settings commands (get_config,
  // save_config, get_l2_settings, save_l2_settings, save_theme, get_ui_settings, get_order_settings,
  // save_order_settings, save_hotkeys), which join this list as they are built.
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
      "get_version",
      "close_window",
      "open_detached_panel",
      "close_detached_panel",
      "open_locator_panel",
      "close_locator_panel",
      "toggle_debug",
  };
  std::vector<std::string> registered;
  for (const auto& command : kCommands) {
    if (dispatcher.is_registered(command.name)) registered.emplace_back(command.name);
  }
  EXPECT_EQ(registered, expected);
}

}  // namespace
}  // namespace orvane::app
