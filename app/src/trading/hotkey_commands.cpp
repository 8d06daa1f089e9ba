/*
 * Two commands for the page: one answers with the hotkeys in the shared config as JSON, the other
 * writes the page's own message to stderr under a fixed tag.
 */
#include "app/trading/hotkey_commands.hpp"

#include <memory>
#include <utility>

#include "app/commands/command_registrar.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/state/shared_app_state.hpp"
#include "app/trading/page_text.hpp"
#include "core/state/debug_log.hpp"

namespace orvane::app {

namespace {

runtime::Task<Answer> get_hotkeys_command(SharedAppState& state) {
  auto hotkeys = co_await get_hotkeys(state);
  co_return core::hotkeys_to_json(hotkeys);
}

}  // namespace

runtime::Task<std::vector<core::HotkeyBinding>> get_hotkeys(SharedAppState& state) {
  // Held until the coroutine ends, so the list is copied out under the lock and the caller needs
  // none.
  auto config = co_await state.config.lock();
  co_return config->hotkeys;
}

std::string diag_log_line(std::string_view msg) { return "[JS] " + escape_log_text(msg); }

void diag_log(std::string_view msg) { core::write_stderr_line(diag_log_line(msg)); }

void register_hotkey_commands(CommandRegistrar& r) {
  r.task("get_hotkeys", get_hotkeys_command);
  r.task("diag_log", Keys{"msg"}, [](std::string msg) { diag_log(msg); });
}

}  // namespace orvane::app
