#include "app/startup/setup.hpp"

#include "app/state/shared_app_state.hpp"
#include "app/trading/order_logger.hpp"
#include "core/config/orvane2_config.hpp"

namespace orvane::app {

CloseRequestHandler exit_on_main_close(Desktop& desktop) {
  return [&desktop] {
    desktop.exit(0);
    return CloseDecision::close;
  };
}

std::shared_ptr<SharedAppState> setup_app(Desktop& desktop, core::Orvane2Config config, Dispatcher& dispatcher) {
  auto state = std::make_shared<SharedAppState>(std::move(config));
  dispatcher.manage(state);
  // The desktop lives until the process ends; commands hold it without owning it.
  if (!dispatcher.state<Desktop>()) dispatcher.manage(std::shared_ptr<Desktop>(&desktop, [](Desktop*) {}));
  // Order states still queued for the order log are written before the process ends.
  add_order_log_exit_hook(desktop);
  if (desktop.has_window("main")) {
    // Attaching can only fail for a window that does not exist, which was just checked.
    (void)desktop.on_close_requested("main", exit_on_main_close(desktop));
  }
  return state;
}

}  // namespace orvane::app
