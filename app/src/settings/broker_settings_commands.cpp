// get_config and save_config: the broker and account settings, the broker login, the top-level theme, the
// automatic connect and the debug-log file.
#include <nlohmann/json.hpp>

#include "app/state/shared_app_state.hpp"
#include "core/config/credentials.hpp"
#include "core/state/front_end_events.hpp"
#include "settings/settings_env.hpp"

namespace orvane::app {

namespace {

// The new broker section: only what the dialog edits. A login a loaded file carried and the in-memory
// override login are dropped with the old section.
core::BrokerConfig broker_section_from(const ConfigPayload& p) {
  core::BrokerConfig broker;
  broker.broker_type = p.broker_type == core::broker_type_name(core::BrokerType::Ibkr) ? core::BrokerType::Ibkr
                                                                                       : core::BrokerType::DxTrade;
  broker.base_url = p.base_url;
  if (!p.gateway_address.empty()) broker.gateway_address = p.gateway_address;
  broker.client_id = p.client_id;
  return broker;
}

}  // namespace

runtime::Task<Answer> get_config(Env env, StateArg state) {
  auto config = co_await state->config.lock();
  // Any failure to read the login (nothing stored, no store) shows as an empty login.
  auto job = [](platform::CredentialStore& store) { return core::load_credentials(store); };
  auto loaded = co_await env->with_store(std::move(job));
  core::BrokerLogin login;
  if (loaded && *loaded) login = std::move(**loaded);
  auto payload = config_payload_from(*config, login);
  config.unlock();
  co_return to_json(payload);
}

runtime::Task<Done> save_config(Env env, StateArg state, SinkArg sink, ConfigPayload payload) {
  // The login first, on its own: a store that refuses it stops the command before anything else changes.
  if (!payload.username.empty() || !payload.password.empty()) {
    auto job = [username = payload.username, password = payload.password](platform::CredentialStore& store) {
      return core::save_credentials(store, username, password);
    };
    auto saved = co_await env->with_store(std::move(job));
    if (!saved) co_return runtime::unexpected("Failed to save credentials: " + saved.error().to_string());
    if (!*saved) co_return runtime::unexpected("Failed to save credentials: " + saved->error().to_string());
  }
  auto broker = broker_section_from(payload);

  {
    auto live = co_await state->config.lock();
    core::Orvane2Config next = *live;
    next.broker = std::move(broker);
    next.account.id = payload.account_id.empty() ? std::nullopt : std::optional<std::string>(payload.account_id);
    next.account.allow_live = payload.allow_live;
    next.theme = payload.theme;
    next.ui.auto_connect_broker = payload.auto_connect_broker;
    if (!payload.debug_log_file.empty()) next.debug.log_file = payload.debug_log_file;
    // The debug log moves to a new file before the write and stays there even when the write fails.
    std::optional<std::string> new_log_file;
    if (next.debug.log_file != live->debug.log_file) new_log_file = next.debug.log_file;
    auto written = co_await env->write_config(next, std::move(new_log_file));
    if (!written) co_return runtime::unexpected("Failed to save config: " + written.error());
    // Only a configuration that reached the file becomes the live one.
    *live = std::move(next);
  }

  (void)core::emit_named_event(*sink, "hotkeys-updated", nullptr);
  co_return Done();
}

}  // namespace orvane::app
