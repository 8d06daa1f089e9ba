/*
 * Binds the names and argument keys the front end uses to the settings coroutines. An ArgReader
 * turns a JSON argument into a typed value, or into an error text; small adapters then unpack the
 * wrapper types and hand the values on. The one SettingsEnv is provided before the tasks are
 * registered, and commands that take an Env share it.
 */
#include "app/settings/config_commands.hpp"

#include "app/commands/command_registrar.hpp"
#include "app/state/shared_app_state.hpp"
#include "app/trading/broker_command.hpp"
#include "settings/settings_env.hpp"

namespace orvane::app {

namespace {

// A secret argument (the API key): its type errors never show the value.
struct SecretText {
  std::string value;
};

// A type of its own, so that the reader below can be chosen for the whole hotkey array by type.
struct HotkeyList {
  std::vector<core::HotkeyBinding> bindings;
};

}  // namespace

// The specialisations stand outside the unnamed namespace, because a template can only be
// specialised in a namespace that encloses it, and ahead of the registrations that need them.
template <>
struct ArgReader<ConfigPayload> : ArgReaderFrom<ConfigPayload, &read_config_payload> {};
template <>
struct ArgReader<OrderSettingsPayload> : ArgReaderFrom<OrderSettingsPayload, &read_order_settings_payload> {};
template <>
struct ArgReader<SecretText> {
  static runtime::Result<SecretText, std::string> read(const nlohmann::json& v) {
    auto text = read_secret_string(v);
    if (!text) return runtime::unexpected(std::move(text).error().message);
    return SecretText{std::move(*text)};
  }
};
template <>
struct ArgReader<HotkeyList> {
  static runtime::Result<HotkeyList, std::string> read(const nlohmann::json& v) {
    auto list = core::hotkeys_from_json(v);
    if (!list) return runtime::unexpected(std::move(list).error());
    return HotkeyList{std::move(*list)};
  }
};

namespace {

// The parameters follow the order of the nine keys at the registration. Most are strings, so
// swapping two would still compile and store values under the wrong setting.
runtime::Task<Done> save_l2_settings_command(Env env, StateArg state, SinkArg sink, std::string remote,
                                             SecretText api_key, std::string protocol, std::string quic_url,
                                             std::string tunnel_quic_url, std::string tunnel_ibkr_host,
                                             bool broker_tunnel, bool luld_enabled, std::string market_data_source) {
  L2SettingsUpdate update{std::move(remote),
                          std::move(api_key.value),
                          std::move(protocol),
                          std::move(quic_url),
                          std::move(tunnel_quic_url),
                          std::move(tunnel_ibkr_host),
                          broker_tunnel,
                          luld_enabled,
                          std::move(market_data_source)};
  // This is a plain function that passes the task on: the arguments are moved into it by value, so
  // nothing refers to this frame once it has returned.
  return save_l2_settings(std::move(env), std::move(state), std::move(sink), std::move(update));
}

runtime::Task<Done> save_hotkeys_command(Env env, StateArg state, SinkArg sink, HotkeyList hotkeys) {
  return save_hotkeys(std::move(env), std::move(state), std::move(sink), std::move(hotkeys.bindings));
}

}  // namespace

void register_config_commands(CommandRegistrar& r, SettingsServices services) {
  runtime::Runtime* rt = r.runtime();
  // Without a runtime no command is registered, since SettingsEnv keeps a reference to it.
  if (rt == nullptr) {
    r.fail("the settings commands need a runtime to run as tasks");
    return;
  }
  r.provide(std::make_shared<SettingsEnv>(*rt, std::move(services)));
  r.task("get_config", get_config);
  r.task("save_config", Keys{"config"}, save_config);
  r.task("get_l2_settings", get_l2_settings);
  r.task("save_l2_settings",
         Keys{"remote", "apiKey", "protocol", "quicUrl", "tunnelQuicUrl", "tunnelIbkrHost", "brokerTunnel",
              "luldEnabled", "marketDataSource"},
         save_l2_settings_command);
  r.task("get_ui_settings", get_ui_settings);
  r.task("save_theme", Keys{"theme"}, save_theme);
  r.task("get_order_settings", get_order_settings);
  r.task("save_order_settings", Keys{"settings"}, save_order_settings);
  r.task("save_hotkeys", Keys{"hotkeys"}, save_hotkeys_command);
}

}  // namespace orvane::app
