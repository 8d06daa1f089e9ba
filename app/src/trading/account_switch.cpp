/*
 * Switches the connected broker to another account and tells the page. The choice is first checked
 * against the configuration and the snapshot, then the broker does the switch in a job, and the
 * status and refresh follow under the generation noted before it. A failure up to the status comes
 * back to the command as an error text.
 */
#include "app/trading/account_switch.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "app/commands/command_registrar.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/state/shared_app_state.hpp"
#include "app/trading/broker_command.hpp"
#include "app/trading/trading_refresh.hpp"
#include "core/state/broker.hpp"
#include "core/state/front_end_events.hpp"
#include "core/state/payloads.hpp"

namespace orvane::app {

namespace {

constexpr std::string_view kSwitchOutlived = "Switch failed: the connection ended during the switch";

// Only the first account with that exact id counts, and only a present true makes it a paper account.
bool listed_as_paper(const std::optional<core::AppState>& snapshot, std::string_view account_id) {
  // Without a snapshot no account counts as paper, so every switch is blocked unless live accounts
  // are allowed.
  if (!snapshot) return false;
  for (const auto& account : snapshot->accounts) {
    if (account.id == account_id) return account.paperMoney.value_or(false);
  }
  return false;
}

}  // namespace

std::string live_account_blocked(std::string_view account_id) {
  return "Blocked: " + std::string(account_id) + " is a live account (enable Allow Live Accounts in config)";
}

runtime::Task<runtime::Result<void, std::string>> switch_account(runtime::Runtime& rt, SharedAppState& state,
                                                                 core::EventSink& sink, std::string account_id) {
  {
    auto [config, snapshot] = co_await state.lock_config_and_snapshot();
    if (!config->account.allow_live && !listed_as_paper(*snapshot, account_id)) {
      co_return runtime::unexpected(live_account_blocked(account_id));
    }
  }

  // The switch, its status and its refresh all belong to the connection the broker was taken from.
  const ConnectionGeneration generation = state.broker.generation();
  // A disconnect between these two calls makes this null, so the broker cannot belong to another
  // generation than the one noted.
  std::shared_ptr<core::Broker> broker = state.broker.broker_of(generation);
  if (!broker) co_return runtime::unexpected(std::string(kNotConnected));

  auto job = [broker = std::move(broker), account_id] { return broker->switch_account(account_id); };
  auto switched = co_await run_broker_job(rt, std::move(job));
  // The outer result carries the job's own failure, the inner one the broker's refusal; either way
  // no status is sent.
  if (!switched) co_return runtime::unexpected(std::move(switched).error());
  if (!*switched) co_return runtime::unexpected("Switch failed: " + switched->error().to_string());

  core::BrokerType type = core::BrokerType::DxTrade;
  {
    auto config = co_await state.config.lock();
    type = config->broker.broker_type;
  }
  {
    // Under the lifecycle lock a disconnect's own "connection-status" cannot come before this one.
    auto lifecycle = co_await state.broker.lifecycle.lock();
    // The broker has switched by now, but a status for an ended connection would show the page as
    // connected again.
    if (!state.broker.is_current(generation)) co_return runtime::unexpected(std::string(kSwitchOutlived));
    core::BrokerConnectionPayload status{true, account_id, connected_status(type)};
    (void)core::emit_broker_connection(sink, status);
  }

  // Runs after the lifecycle lock is released, so a disconnect need not wait for the refresh.
  co_await refresh_trading_state(rt, state, sink, generation);
  co_return runtime::Result<void, std::string>();
}

void register_account_switch_command(CommandRegistrar& r) {
  r.task("switch_account", Keys{"accountId"}, switch_account);
}

}  // namespace orvane::app
