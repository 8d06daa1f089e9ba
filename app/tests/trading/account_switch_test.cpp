/*
 * Drives switch_account with a fake broker and a recording event sink, checking when the
 * live-account guard refuses, what a successful switch sends, and that a failed or overtaken one
 * goes no further. give() lays down the configuration, snapshot and broker; switch_to() then runs
 * the switch to its end, and the tests read the broker's recorded calls and the sink's events. Two
 * tests leave switch_to() out: one spawns the switch to disconnect while it is pending, the other
 * goes through a dispatcher.
 */
#include "app/trading/account_switch.hpp"

#include <gtest/gtest.h>

#include "app/commands/command_registrar.hpp"
#include "app/commands/dispatcher.hpp"
#include "trading/broker_lifecycle_fixture.hpp"

namespace orvane::app::testing {
namespace {

class AccountSwitchTest : public BrokerLifecycleTest {
 protected:
  // No accounts value means no snapshot at all, while an empty vector means a snapshot that lists
  // none. Each inner block releases its lock before the next step.
  void give(bool allow_live, std::optional<std::vector<core::Account>> accounts, bool with_broker,
            core::BrokerType type = core::BrokerType::DxTrade) {
    {
      auto config = state->config.blocking_lock();
      config->account.allow_live = allow_live;
      config->broker.broker_type = type;
    }
    {
      auto snapshot = state->trading_state.blocking_lock();
      // Clears the snapshot of the previous table row, which a row without one would otherwise
      // inherit.
      snapshot->reset();
      if (accounts) {
        core::AppState s;
        s.accounts = *accounts;
        *snapshot = std::move(s);
      }
    }
    // A new broker per call starts the counts at zero. It is made even when it is not stored, so a
    // test can still check that it received nothing.
    broker = std::make_shared<FakeBroker>();
    state->broker.store_broker(with_broker ? broker : nullptr);
  }
  runtime::Result<void, std::string> switch_to(std::string id) {
    return rt.block_on(switch_account(rt, *state, *sink, std::move(id)));
  }
  std::shared_ptr<FakeBroker> broker;
};

TEST_F(AccountSwitchTest, TheLiveAccountGuard) {
  const std::string blocked = "Blocked: ACC-1 is a live account (enable Allow Live Accounts in config)";
  struct Case {
    const char* name;
    bool allow_live;
    std::optional<std::vector<core::Account>> accounts;
    bool with_broker;
    std::string id;
    std::optional<std::string> error;  // none: switched
  };
  // Without allow_live, a switch passes only if the first account with exactly this id is marked
  // as paper. With ACC-1 listed as live and then as paper, the first entry decides and the switch
  // is blocked; in the opposite order it passes. A missing mark, an unlisted id and a missing
  // snapshot all count as live.
  const std::vector<Case> cases{
      {"live allowed, account not listed", true, std::vector<core::Account>{}, true, "ACC-1", std::nullopt},
      {"live allowed, no snapshot", true, std::nullopt, true, "ACC-1", std::nullopt},
      {"paper account", false, std::vector{account("ACC-1", true)}, true, "ACC-1", std::nullopt},
      {"live account", false, std::vector{account("ACC-1", false)}, true, "ACC-1", blocked},
      {"paperMoney absent", false, std::vector{account("ACC-1", std::nullopt)}, true, "ACC-1", blocked},
      {"not listed", false, std::vector{account("ACC-2", true)}, true, "ACC-1", blocked},
      {"letter case differs", false, std::vector{account("acc-1", true)}, true, "ACC-1", blocked},
      {"first of two with the id is live", false, std::vector{account("ACC-1", false), account("ACC-1", true)}, true,
       "ACC-1", blocked},
      {"first of two with the id is paper", false, std::vector{account("ACC-1", true), account("ACC-1", false)}, true,
       "ACC-1", std::nullopt},
      // The guard comes before the broker check.
      {"no snapshot, never connected", false, std::nullopt, false, "ACC-1", blocked},
      {"live allowed, no broker", true, std::nullopt, false, "ACC-1", "Not connected"},
      // After a disconnect the last snapshot stays: its paper account passes the guard.
      {"paper account after a disconnect", false, std::vector{account("ACC-1", true)}, false, "ACC-1",
       "Not connected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink->clear();
    give(c.allow_live, c.accounts, c.with_broker);
    auto result = switch_to(c.id);
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.error);
      EXPECT_EQ(broker->count(FakeBroker::Op::SwitchAccount), 0u);
      EXPECT_TRUE(sink->events().empty());
    } else {
      ASSERT_TRUE(result) << result.error();
      // Must stop the test on failure, because the next line indexes the first call.
      ASSERT_EQ(broker->calls_of(FakeBroker::Op::SwitchAccount).size(), 1u);
      EXPECT_EQ(broker->calls_of(FakeBroker::Op::SwitchAccount)[0].args, std::vector<std::string>{c.id});
    }
  }
}

TEST_F(AccountSwitchTest, ASwitchTellsTheFrontEndThenRefreshes) {
  // The broker is a FakeBroker in both rounds, so the different status text follows from the
  // configured type.
  for (auto type : {core::BrokerType::DxTrade, core::BrokerType::Ibkr}) {
    sink->clear();
    give(false, std::vector{account("ACC", true), account("PAPER-2", true)}, true, type);
    ASSERT_TRUE(switch_to("PAPER-2"));
    EXPECT_EQ(names_of(sink->events()), (std::vector<std::string>{"connection-status", "state-update"}));
    EXPECT_EQ(payload_of(sink->events()[0]),
              nlohmann::json({{"connected", true},
                              {"account", "PAPER-2"},
                              {"status", type == core::BrokerType::Ibkr ? "IBKR: Connected" : "dxTrade: Connected"}}));
    EXPECT_EQ(broker->count(FakeBroker::Op::GetPositions), 1u);
    EXPECT_EQ(broker->count(FakeBroker::Op::RequestOrderHistory), 1u);
    // The snapshot learns of the switch from the broker, not from the command.
    EXPECT_FALSE(read(state->trading_state)->current_account);
  }
}

TEST_F(AccountSwitchTest, AFailedSwitchStopsThere) {
  // Allowing live accounts gets ACC-9 past the guard without a snapshot, so the error can only
  // come from the broker call.
  give(true, std::nullopt, true);
  broker->fail(FakeBroker::Op::SwitchAccount, core::CoreError::http("account locked"));
  EXPECT_EQ(switch_to("ACC-9").error(), "Switch failed: HTTP error: account locked");
  EXPECT_TRUE(sink->events().empty());
  EXPECT_EQ(broker->count(FakeBroker::Op::GetPositions), 0u);
}

// The broker answers the switch only after its connection has ended: telling the front end "connected" with
// that account would then contradict the disconnect's own status.
TEST_F(AccountSwitchTest, ASwitchThatOutlivesItsConnectionTellsNothing) {
  give(true, std::nullopt, true);
  broker->hold_past_disconnect(FakeBroker::Op::SwitchAccount);
  // Spawned instead of run to its end, since this thread has to disconnect while the switch is
  // waiting.
  auto switching = rt.spawn(switch_account(rt, *state, *sink, "ACC-9"));
  // Waits until the broker has the request, so that the disconnect falls during the switch and not
  // before it.
  ASSERT_TRUE(testkit::eventually([&] { return broker->count(FakeBroker::Op::SwitchAccount) == 1; }));
  disconnect();
  broker->release(FakeBroker::Op::SwitchAccount);
  auto answer = switching.blocking_join();
  // There are two layers: the outer one says the task ran to its end, the inner one holds the
  // switch's own result.
  ASSERT_TRUE(answer);
  ASSERT_FALSE(*answer);
  EXPECT_EQ(answer->error(), "Switch failed: the connection ended during the switch");
  // The single event is the disconnect's own; a second connection-status here would be the late
  // switch reporting.
  EXPECT_EQ(names_of(sink->events()), std::vector<std::string>{"connection-status"});
  EXPECT_EQ(payload_of(sink->events()[0])["status"], "Disconnected");
  EXPECT_EQ(broker->count(FakeBroker::Op::GetPositions), 0u);
}

TEST_F(AccountSwitchTest, TheCommandTakesTheAccountIdArgument) {
  give(true, std::nullopt, true);
  Dispatcher dispatcher(rt);
  ASSERT_TRUE(register_group(dispatcher, register_account_switch_command));
  dispatcher.manage(state);
  // The type is named so that the sink is registered as core::EventSink, whatever its own class.
  dispatcher.manage<core::EventSink>(sink);
  auto switched = call(dispatcher, "switch_account", {{"accountId", " ACC-1 "}});
  ASSERT_TRUE(switched) << switched.error();
  EXPECT_EQ(*switched, nullptr);
  // Used exactly as received.
  EXPECT_EQ(broker->calls_of(FakeBroker::Op::SwitchAccount).at(0).args[0], " ACC-1 ");
  // Without accountId the command must answer with an error.
  EXPECT_FALSE(call(dispatcher, "switch_account"));
}

}  // namespace
}  // namespace orvane::app::testing
