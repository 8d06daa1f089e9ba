#include "app/startup/startup.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/commands/command_registrar.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/desktop.hpp"
#include "app/market_depth/market_depth_commands.hpp"
#include "app/market_depth/session_connect.hpp"
#include "app/settings/config_commands.hpp"
#include "app/shell/shell_commands.hpp"
#include "app/startup/cli.hpp"
#include "app/startup/setup.hpp"
#include "app/startup/version.hpp"
#include "app/trading/account_switch.hpp"
#include "app/trading/broker_connection.hpp"
#include "app/trading/session_orders.hpp"
#include "app/trading/trading_desk_commands.hpp"
#include "app/trading/trading_refresh.hpp"
#include "core/config/orvane2_config.hpp"
#include "core/state/debug_log.hpp"
#include "platform/environment.hpp"
#include "runtime/runtime.hpp"
#include "startup/logger.hpp"
#include "webview/painting.hpp"

namespace orvane::app {

void fatal_error(const char* message) {
  std::fprintf(stderr, "orvane2: fatal error: %s\n", message);
  std::fflush(stderr);
  std::_Exit(kExitFatal);
}

namespace {

// An exception that escapes any thread is a fatal error, not an abort with a core dump.
void on_terminate() {
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      fatal_error(ex.what());
    } catch (...) {
    }
  }
  fatal_error("terminated");
}

// Start-up never stops for configuration reasons: a loader that throws counts as no file. A file that is there
// but did not load is told, so that the user learns why the settings are not theirs.
core::Orvane2Config load_config() {
  try {
    std::vector<std::string> notices;
    auto config = core::Orvane2Config::load(notices);
    for (const auto& notice : notices) log_warn(notice);
    return config;
  } catch (const std::exception& e) {
    log_warn(std::string("configuration not loaded, using the defaults: ") + e.what());
  }
  return core::Orvane2Config{};
}

}  // namespace

runtime::Result<void, std::string> register_backend_commands(Dispatcher& dispatcher) {
  CommandRegistrar r(dispatcher);
  // One starter for the market-depth commands and the settings' restart of a running session.
  std::shared_ptr<SessionStarter> sessions;
  if (auto* rt = dispatcher.runtime()) sessions = std::make_shared<SessionStarter>(*rt, MarketDataSources{});
  register_shell_commands(r);
  register_config_commands(r,
                           SettingsServices{.connect_l2_session = sessions ? settings_reconnect(sessions) : nullptr});
  register_broker_connection_commands(r);
  register_account_switch_command(r);
  register_trading_refresh_commands(r);
  register_trading_desk_commands(r);
  register_session_orders_command(r);
  register_market_depth_commands_on(r, sessions);
  return r.result();
}

void apply_debug_switch(const Args& args) {
  if (args.debug && !platform::set_environment_variable("ORVANE_DEBUG", "1")) fatal_error("cannot set ORVANE_DEBUG");
}

int start_application(int argc, char** argv, const platform::webview::AssetTable& assets) {
  std::set_terminate(on_terminate);

  auto args = parse_command_line(argc, argv, std::cout, std::cerr);
  if (!args) return args.error();

  // Before any other thread exists, so nothing reads the environment while it changes.
  apply_debug_switch(*args);

  if (auto installed = install_logger(colour_enabled(std::getenv("NO_COLOR"))); !installed) {
    fatal_error(installed.error().c_str());
  }
  // Before GTK starts, so that its messages and WebKit's arrive as records rather than on standard error.
  (void)platform::webview::route_platform_log(log_platform_record);

  auto config = load_config();
  log_info(std::string("Starting orvane2 v") + std::string(build_version()));
  core::init_debug_log(config.debug.log_file, core::debug_env_enabled());
  // Before the runtime's threads start: the choice goes into the environment the web processes inherit.
  (void)platform::webview::apply_painting_choice();

  // The runtime runs every task command and blocking job until the process ends.
  runtime::Runtime runtime;
  Dispatcher dispatcher(runtime);
  if (auto registered = register_backend_commands(dispatcher); !registered) fatal_error(registered.error().c_str());

  // The configuration moves into the setup hook; start-up keeps no copy.
  auto pending = std::make_shared<std::optional<core::Orvane2Config>>(std::move(config));
  SetupHook setup = [pending, &dispatcher](Desktop& desktop) {
    if (!pending->has_value()) return;
    auto loaded = std::move(**pending);
    pending->reset();
    setup_app(desktop, std::move(loaded), dispatcher);
  };
  return run_desktop(desktop_options_from_environment(), assets, std::move(setup), dispatcher);
}

}  // namespace orvane::app
