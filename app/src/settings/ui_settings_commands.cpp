// get_ui_settings, save_theme, get_order_settings, save_order_settings and save_hotkeys. The saving commands
// change the live configuration first: a write that fails leaves the change in memory, where the readers see
// it, and the next save that succeeds writes it.
#include <nlohmann/json.hpp>

#include "app/state/shared_app_state.hpp"
#include "core/state/front_end_events.hpp"
#include "settings/settings_env.hpp"

namespace orvane::app {

runtime::Task<Answer> get_ui_settings(StateArg state) {
  UiSettingsPayload payload;
  {
    auto config = co_await state->config.lock();
    payload = ui_settings_from(*config);
  }
  co_return to_json(payload);
}

runtime::Task<Done> save_theme(Env env, StateArg state, std::string theme) {
  auto config = co_await state->config.lock();
  // Only the top-level theme: the `ui` section's one, which get_ui_settings prefers, stays.
  config->theme = theme.empty() || theme == "default" ? std::nullopt : std::optional<std::string>(std::move(theme));
  auto written = co_await env->write_config(*config);
  if (!written) co_return runtime::unexpected("Failed to save config: " + written.error());
  co_return Done();
}

runtime::Task<Answer> get_order_settings(StateArg state) {
  OrderSettingsPayload payload;
  {
    auto config = co_await state->config.lock();
    payload = order_settings_from(config->orders);
  }
  co_return to_json(payload);
}

runtime::Task<Done> save_order_settings(Env env, StateArg state, OrderSettingsPayload settings) {
  auto config = co_await state->config.lock();
  config->orders = to_order_config(settings);
  co_return co_await env->write_config(*config);
}

runtime::Task<Done> save_hotkeys(Env env, StateArg state, SinkArg sink, std::vector<core::HotkeyBinding> hotkeys) {
  {
    auto config = co_await state->config.lock();
    config->hotkeys = std::move(hotkeys);
    auto written = co_await env->write_config(*config);
    if (!written) co_return written;
  }
  (void)core::emit_named_event(*sink, "hotkeys-updated", nullptr);
  co_return Done();
}

}  // namespace orvane::app
