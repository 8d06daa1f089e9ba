// get_l2_settings and save_l2_settings: the market-data section, its API key in the credential store, and the
// restart of a running market-data session with the new settings.
#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "app/market_depth/session_symbol.hpp"
#include "app/state/shared_app_state.hpp"
#include "core/config/credentials.hpp"
#include "settings/settings_env.hpp"
#include "startup/logger.hpp"

namespace orvane::app {

namespace {

// The session never runs shallower than this after a settings change.
constexpr std::uint64_t kMinReconnectDepth = 10;

// A non-empty key replaces the stored one, an empty key deletes it (nothing stored counts as deleted).
// Answers the failure's text, never the key. Clearing a key while no store can be reached is no failure of
// the save: there is nothing it could have deleted from, so it is only a warning.
runtime::Task<std::optional<std::string>> store_api_key(const SettingsEnv& env, std::string api_key) {
  const bool clearing = api_key.empty();
  auto job = [api_key = std::move(api_key)](
                 platform::CredentialStore& store) -> runtime::Result<void, platform::CredentialError> {
    const auto& entry = core::kL2ApiKeyEntry;
    if (!api_key.empty()) return store.write(entry.service, entry.user, api_key);
    auto removed = store.remove(entry.service, entry.user);
    if (!removed && removed.error().kind() == platform::CredentialErrorKind::MissingEntry) return {};
    return removed;
  };
  auto done = co_await env.with_store(std::move(job));
  const std::string_view what = clearing ? "Failed to delete API key: " : "Failed to save API key: ";
  if (!done) co_return std::string(what) + done.error().to_string();
  if (*done) co_return std::nullopt;
  auto failure = std::string(what) + done->error().text();
  if (clearing && done->error().kind() == platform::CredentialErrorKind::StoreInaccessible) {
    log_warn(failure);
    co_return std::nullopt;
  }
  co_return failure;
}

void apply(core::L2Config& l2, L2SettingsUpdate&& u) {
  l2.remote = std::move(u.remote);
  l2.protocol = std::move(u.protocol);
  l2.quic_url = std::move(u.quic_url);
  l2.tunnel_quic_url = std::move(u.tunnel_quic_url);
  l2.tunnel_ibkr_host = std::move(u.tunnel_ibkr_host);
  l2.broker_tunnel = u.broker_tunnel;
  l2.luld_enabled = u.luld_enabled;
  l2.market_data_source = std::move(u.market_data_source);
}

// A connected session, level-1 ones included, restarts as a depth session for the same symbol. The session's
// lock is let go before the connect, which takes it itself.
runtime::Task<Done> reconnect_l2_session(const SettingsEnv& env, std::shared_ptr<SharedAppState> state,
                                         std::shared_ptr<core::EventSink> sink) {
  std::string normalized;
  {
    auto session = co_await state->market_depth.lock();
    if (!session->l2_symbol || !session->l2_connected) co_return Done();
    normalized = session_symbol(*session->l2_symbol);
    if (normalized.empty()) co_return runtime::unexpected(std::string(kSymbolCannotBeEmpty));
    session->l2_depth = std::max(session->l2_depth, kMinReconnectDepth);
  }
  co_return co_await env.connect_l2_session(std::move(normalized), std::move(sink), std::move(state));
}

}  // namespace

runtime::Task<Answer> get_l2_settings(Env env, StateArg state) {
  auto config = co_await state->config.lock();
  auto job = [](platform::CredentialStore& store) { return core::load_l2_api_key(store); };
  auto key = co_await env->with_store(std::move(job));
  auto payload = l2_settings_from(config->l2, key ? std::move(*key) : std::nullopt);
  config.unlock();
  co_return to_json(payload);
}

// The store's answer does not stop the command: the settings are saved and the session restarted all the
// same. A refused key is the answer only when nothing else failed; the texts of the file write and the
// restart go out as they are, and a refused key beside them reaches the log.
runtime::Task<Done> save_l2_settings(Env env, StateArg state, SinkArg sink, L2SettingsUpdate update) {
  auto key_error = co_await store_api_key(*env, std::move(update.api_key));
  auto fail = [&key_error](std::string error) {
    if (key_error) log_warn(*key_error);
    return runtime::unexpected(std::move(error));
  };

  {
    auto live = co_await state->config.lock();
    // In place: a failed write leaves the new values live, to be written by the next save that succeeds.
    apply(live->l2, std::move(update));
    auto written = co_await env->write_config(*live);
    if (!written) co_return fail(written.error());
  }

  auto reconnected = co_await reconnect_l2_session(*env, state, sink);
  if (!reconnected) co_return fail(reconnected.error());
  if (key_error) co_return runtime::unexpected(std::move(*key_error));
  co_return Done();
}

}  // namespace orvane::app
