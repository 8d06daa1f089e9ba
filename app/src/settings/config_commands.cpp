#include "app/settings/config_commands.hpp"

#include "app/state/shared_app_state.hpp"
#include "app/commands/task_command.hpp"
#include "app/trading/broker_command.hpp"
#include "settings/settings_env.hpp"

namespace orvane::app {

namespace {

// A secret argument (the API key): its type errors never show the value.
struct SecretText {
  std::string value;
};

struct HotkeyList {
  std::vector<core::HotkeyBinding> bindings;
};

}  // namespace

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

runtime::Result<void, std::string> register_config_commands(Dispatcher& dispatcher, SettingsServices services) {
  runtime::Runtime* rt = dispatcher.runtime();
  if (rt == nullptr) return runtime::unexpected(std::string("the settings commands need a runtime to run as tasks"));
  Env env = std::make_shared<const SettingsEnv>(*rt, std::move(services));
  auto shared = [](const CommandContext& ctx) { return ctx.require_state<SharedAppState>(); };

  if (auto r = add_task(dispatcher, "get_config", Keys{},
                        [env, shared](const CommandContext& ctx) { return get_config(env, shared(ctx)); });
      !r) {
    return r;
  }
  if (auto r = add_task(dispatcher, "save_config", Keys{"config"},
                        [env, shared](const CommandContext& ctx, ConfigPayload payload) {
                          return save_config(env, shared(ctx), event_sink_of(ctx), std::move(payload));
                        });
      !r) {
    return r;
  }
  if (auto r = add_task(dispatcher, "get_l2_settings", Keys{},
                        [env, shared](const CommandContext& ctx) { return get_l2_settings(env, shared(ctx)); });
      !r) {
    return r;
  }
  if (auto r = add_task(
          dispatcher, "save_l2_settings",
          Keys{"remote", "apiKey", "protocol", "quicUrl", "tunnelQuicUrl", "tunnelIbkrHost", "brokerTunnel",
               "luldEnabled", "marketDataSource"},
          [env, shared](const CommandContext& ctx, std::string remote, SecretText api_key, std::string protocol,
                        std::string quic_url, std::string tunnel_quic_url, std::string tunnel_ibkr_host,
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
            return save_l2_settings(env, shared(ctx), event_sink_of(ctx), std::move(update));
          });
      !r) {
    return r;
  }
  if (auto r = add_task(dispatcher, "get_ui_settings", Keys{},
                        [shared](const CommandContext& ctx) { return get_ui_settings(shared(ctx)); });
      !r) {
    return r;
  }
  if (auto r = add_task(dispatcher, "save_theme", Keys{"theme"},
                        [env, shared](const CommandContext& ctx, std::string theme) {
                          return save_theme(env, shared(ctx), std::move(theme));
                        });
      !r) {
    return r;
  }
  if (auto r = add_task(dispatcher, "get_order_settings", Keys{},
                        [shared](const CommandContext& ctx) { return get_order_settings(shared(ctx)); });
      !r) {
    return r;
  }
  if (auto r = add_task(dispatcher, "save_order_settings", Keys{"settings"},
                        [env, shared](const CommandContext& ctx, OrderSettingsPayload settings) {
                          return save_order_settings(env, shared(ctx), std::move(settings));
                        });
      !r) {
    return r;
  }
  return add_task(dispatcher, "save_hotkeys", Keys{"hotkeys"},
                  [env, shared](const CommandContext& ctx, HotkeyList hotkeys) {
                    return save_hotkeys(env, shared(ctx), event_sink_of(ctx), std::move(hotkeys.bindings));
                  });
}

}  // namespace orvane::app
