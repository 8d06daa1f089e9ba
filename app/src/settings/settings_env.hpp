#pragma once
// What the settings commands share: the runtime whose blocking pool takes the credential-store calls and the
// file writes, the store itself, and the market-depth session's connect. The command bodies live one file per
// group of settings.
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/commands/dispatcher.hpp"
#include "app/settings/config_commands.hpp"
#include "core/config/hotkey_binding.hpp"
#include "core/config/orvane2_config.hpp"
#include "platform/credentials/credential_store.hpp"
#include "runtime/join_handle.hpp"
#include "runtime/runtime.hpp"
#include "settings/settings_payloads.hpp"

namespace orvane::core {
class EventSink;
}

namespace orvane::app {

class SettingsEnv {
 public:
  SettingsEnv(runtime::Runtime& rt, SettingsServices services);

  // Runs call(store) as one job of the blocking pool and waits for it without holding a worker thread.
  template <class F>
  runtime::Task<runtime::Result<std::invoke_result_t<F&, platform::CredentialStore&>, runtime::JoinError>> with_store(
      F call) const {
    auto job = [store = credentials_, call = std::move(call)]() mutable {
      return call(store ? *store : platform::system_credential_store());
    };
    auto handle = rt_.spawn_blocking(std::move(job));
    co_return co_await handle.join();
  }

  // Writes a copy of `config` as "config.toml" on the blocking pool, after pointing the debug log at
  // `new_log_file` when one is given (keeping the switch as it is). The error is the save's own text.
  runtime::Task<runtime::Result<void, std::string>> write_config(
      const core::Orvane2Config& config, std::optional<std::string> new_log_file = std::nullopt) const;

  runtime::Task<runtime::Result<void, std::string>> connect_l2_session(std::string symbol,
                                                                       std::shared_ptr<core::EventSink> sink,
                                                                       std::shared_ptr<SharedAppState> state) const;

 private:
  runtime::Runtime& rt_;
  std::shared_ptr<platform::CredentialStore> credentials_;
  L2SessionConnect connect_l2_;
};

using Env = std::shared_ptr<const SettingsEnv>;
using StateArg = std::shared_ptr<SharedAppState>;
using SinkArg = std::shared_ptr<core::EventSink>;
using Done = runtime::Result<void, std::string>;

// The nine-key argument list of save_l2_settings.
struct L2SettingsUpdate {
  std::string remote;
  std::string api_key;
  std::string protocol;
  std::string quic_url;
  std::string tunnel_quic_url;
  std::string tunnel_ibkr_host;
  bool broker_tunnel = false;
  bool luld_enabled = false;
  std::string market_data_source;
};

runtime::Task<Answer> get_config(Env env, StateArg state);
runtime::Task<Done> save_config(Env env, StateArg state, SinkArg sink, ConfigPayload payload);

runtime::Task<Answer> get_l2_settings(Env env, StateArg state);
runtime::Task<Done> save_l2_settings(Env env, StateArg state, SinkArg sink, L2SettingsUpdate update);

runtime::Task<Answer> get_ui_settings(StateArg state);
runtime::Task<Done> save_theme(Env env, StateArg state, std::string theme);
runtime::Task<Answer> get_order_settings(StateArg state);
runtime::Task<Done> save_order_settings(Env env, StateArg state, OrderSettingsPayload settings);
runtime::Task<Done> save_hotkeys(Env env, StateArg state, SinkArg sink, std::vector<core::HotkeyBinding> hotkeys);

}  // namespace orvane::app
