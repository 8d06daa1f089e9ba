#include "app/trading/account_switch.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "app/commands/dispatcher.hpp"
#include "app/state/shared_app_state.hpp"
#include "app/commands/task_command.hpp"
#include "app/trading/broker_command.hpp"
#include "app/trading/trading_refresh.hpp"
#include "core/state/broker.hpp"
#include "core/state/front_end_events.hpp"
#include "core/state/payloads.hpp"

namespace orvane::app {

namespace {

// Only the first account with that exact id counts, and only a present true makes it a paper account.
bool listed_as_paper(const std::optional<core::AppState>& snapshot, std::string_view account_id) {
  if (!snapshot) return false;
  for (const auto& account : snapshot->accounts) {
    if (account.id == account_id) return account.paperMoney.value_or(false);
  }
  return false;
}

runtime::Task<Answer> switch_account_command(runtime::Runtime& rt,
                                             runtime::Result<std::shared_ptr<SharedAppState>, std::string> state,
                                             runtime::Result<std::shared_ptr<core::EventSink>, std::string> sink,
                                             std::string account_id) {
  if (!state) co_return runtime::unexpected(std::move(state).error());
  if (!sink) co_return runtime::unexpected(std::move(sink).error());
  auto switched = co_await switch_account(rt, **state, **sink, std::move(account_id));
  if (!switched) co_return runtime::unexpected(std::move(switched).error());
  co_return nlohmann::ordered_json(nullptr);
}

}  // namespace

std::string live_account_blocked(std::string_view account_id) {
  return "Blocked: " + std::string(account_id) + " is a live account (enable Allow Live Accounts in config)";
}

runtime::Task<runtime::Result<void, std::string>> switch_account(runtime::Runtime& rt, SharedAppState& state,
                                                                 core::EventSink& sink, std::string account_id) {
  {
    auto config = co_await state.config.lock();
    if (!config->account.allow_live) {
      bool allowed = false;
      {
        auto snapshot = co_await state.trading_state.lock();
        allowed = listed_as_paper(*snapshot, account_id);
      }
      if (!allowed) co_return runtime::unexpected(live_account_blocked(account_id));
    }
  }

  auto broker = co_await take_broker(state);
  if (!broker) co_return runtime::unexpected(std::move(broker).error());

  auto job = [broker = std::move(*broker), account_id] { return broker->switch_account(account_id); };
  auto switched = co_await run_broker_job(rt, std::move(job));
  if (!switched) co_return runtime::unexpected(std::move(switched).error());
  if (!*switched) co_return runtime::unexpected("Switch failed: " + switched->error().to_string());

  core::BrokerType type = core::BrokerType::DxTrade;
  {
    auto config = co_await state.config.lock();
    type = config->broker.broker_type;
  }
  core::BrokerConnectionPayload status{true, account_id, connected_status(type)};
  (void)core::emit_broker_connection(sink, status);

  co_await refresh_trading_state(rt, state, sink);
  co_return runtime::Result<void, std::string>();
}

runtime::Result<void, std::string> register_account_switch_command(Dispatcher& dispatcher) {
  runtime::Runtime* rt = dispatcher.runtime();
  if (rt == nullptr) return runtime::unexpected(std::string("the trading commands need a runtime"));
  return add_task(dispatcher, "switch_account", Keys{"accountId"},
                  [rt](const CommandContext& ctx, std::string account_id) {
                    return switch_account_command(*rt, ctx.require_state<SharedAppState>(), event_sink_of(ctx),
                                                  std::move(account_id));
                  });
}

}  // namespace orvane::app
