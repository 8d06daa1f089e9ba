#pragma once
// The real DXtrade client behind the app's connect, against the fake DXtrade server: the suite's test CA, short
// waits, a configuration that logs in as "trader" on account D1, and a push socket a test can feed while the
// connection is open (what the server pushes in answer to a REST call arrives on it).
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/commands/command_registrar.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/trading/account_switch.hpp"
#include "app/trading/broker_connection.hpp"
#include "app/trading/trading_desk_commands.hpp"
#include "app/trading/trading_refresh.hpp"
#include "dxtrade/dxtrade_broker.hpp"
#include "testkit/dxtrade/fake_dxtrade_server.hpp"
#include "testkit/dxtrade/push_outbox.hpp"
#include "testkit/scoped_env.hpp"
#include "testkit/test_ca.hpp"
#include "trading/broker_lifecycle_fixture.hpp"

namespace orvane::app::testing {

namespace kit = testkit::kit;

inline dxtrade::DxTradeTimings fast_dxtrade_timings() {
  dxtrade::DxTradeTimings t;
  t.request_timeout = 10s;
  t.settle = 100ms;
  t.burst_read = 30ms;
  t.switch_wait = 10ms;
  t.drain = 100ms;
  t.drain_read = 30ms;
  t.settings_wait = 10ms;
  t.tick = 50ms;
  t.keepalive = 200ms;
  return t;
}

using testkit::dxtrade::PushOutbox;

class DxTradeAppTest : public BrokerLifecycleTest {
 protected:
  static void SetUpTestSuite() { ca_ = std::make_unique<testkit::TestCa>(testkit::TestCa::generate().value()); }
  static void TearDownTestSuite() { ca_.reset(); }
  void SetUp() override {
    env_.set("SSL_CERT_FILE", ca_->ca_cert_path().string());
    env_.unset("SSL_CERT_DIR");
    auto s = services();
    s.connects[core::BrokerType::DxTrade] = [](core::BrokerConfig b, core::AccountConfig a) {
      return dxtrade::DxTradeBroker::connect(b, a, {.timings = fast_dxtrade_timings()});
    };
    services_override = s;
    auto config = state->config.blocking_lock();
    config->broker.broker_type = core::BrokerType::DxTrade;
    config->broker.base_url = server.base_url();
    config->broker.override_username = "trader";
    config->broker.override_password = "pw";
    config->account.id = "D1";
  }

  // The commands the page works with on `dispatcher`: connect and disconnect, the desk, the refresh and the
  // account switch, on this test's state and sink.
  void serve_page_commands(Dispatcher& dispatcher) {
    EXPECT_TRUE(register_group(dispatcher, register_broker_connection_commands, *services_override));
    EXPECT_TRUE(register_group(dispatcher, register_trading_desk_commands));
    EXPECT_TRUE(register_group(dispatcher, register_trading_refresh_commands));
    EXPECT_TRUE(register_group(dispatcher, register_account_switch_command));
    dispatcher.manage(state);
    dispatcher.manage<core::EventSink>(sink);
  }

  static inline std::unique_ptr<testkit::TestCa> ca_;
  testkit::ScopedEnv env_;
  testkit::dxtrade::FakeDxTradeServer server{kit::ServerTls::from(ca_->server())};
};

}  // namespace orvane::app::testing
