#include "app/trading/hotkey_commands.hpp"

#include <memory>
#include <utility>

#include "app/commands/dispatcher.hpp"
#include "app/state/shared_app_state.hpp"
#include "app/commands/task_command.hpp"
#include "app/trading/page_text.hpp"
#include "core/state/debug_log.hpp"

namespace orvane::app {

namespace {

runtime::Task<Answer> get_hotkeys_command(runtime::Result<std::shared_ptr<SharedAppState>, std::string> state) {
  if (!state) co_return runtime::unexpected(std::move(state).error());
  auto hotkeys = co_await get_hotkeys(**state);
  co_return core::hotkeys_to_json(hotkeys);
}

}  // namespace

runtime::Task<std::vector<core::HotkeyBinding>> get_hotkeys(SharedAppState& state) {
  auto config = co_await state.config.lock();
  co_return config->hotkeys;
}

std::string diag_log_line(std::string_view msg) { return "[JS] " + escape_log_text(msg); }

void diag_log(std::string_view msg) { core::write_stderr_line(diag_log_line(msg)); }

runtime::Result<void, std::string> register_hotkey_commands(Dispatcher& dispatcher) {
  auto hotkeys = add_task(dispatcher, "get_hotkeys", Keys{}, [](const CommandContext& ctx) {
    return get_hotkeys_command(ctx.require_state<SharedAppState>());
  });
  if (!hotkeys) return hotkeys;
  return add_task(dispatcher, "diag_log", Keys{"msg"},
                  [](const CommandContext&, std::string msg) -> runtime::Result<void, std::string> {
                    diag_log(msg);
                    return {};
                  });
}

}  // namespace orvane::app
