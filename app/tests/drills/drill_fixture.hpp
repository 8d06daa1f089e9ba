#pragma once
// The app as the page drives it, for the fault drills: the real dispatcher with the broker, trading-desk and
// market-depth commands, this build's own DXtrade, IBKR and market-data clients, the test CA trusted alone,
// the user folders in a throwaway root, and the page's events recorded.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "app/commands/command_registrar.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/market_depth/market_data_sources.hpp"
#include "app/market_depth/market_depth_commands.hpp"
#include "app/trading/broker_connectors.hpp"
#include "app/trading/trading_desk_commands.hpp"
#include "app/trading/trading_refresh.hpp"
#include "drills/drill_checks.hpp"
#include "dxtrade/dxtrade_broker.hpp"
#include "testkit/quic/fake_market_data_service.hpp"
#include "testkit/scoped_env.hpp"
#include "testkit/temp_dir.hpp"
#include "trading/broker_lifecycle_fixture.hpp"

namespace orvane::app::testing {

// The DXtrade session's own waits, shortened so that a connect takes milliseconds. The request limit stays
// long enough for a loaded machine and short enough that a server that stops answering is given up on
// within the drill's limit.
inline dxtrade::DxTradeTimings drill_timings() {
  dxtrade::DxTradeTimings t;
  t.request_timeout = std::chrono::seconds(3);
  t.settle = std::chrono::milliseconds(100);
  t.burst_read = std::chrono::milliseconds(30);
  t.switch_wait = std::chrono::milliseconds(10);
  t.drain = std::chrono::milliseconds(100);
  t.drain_read = std::chrono::milliseconds(30);
  t.settings_wait = std::chrono::milliseconds(10);
  t.tick = std::chrono::milliseconds(50);
  t.keepalive = std::chrono::milliseconds(200);
  return t;
}

class DrillTest : public BrokerLifecycleTest {
 protected:
  static void SetUpTestSuite() { ca_ = std::make_unique<testkit::TestCa>(testkit::TestCa::generate().value()); }
  static void TearDownTestSuite() { ca_.reset(); }

  DrillTest() {
    (void)env_.redirect_user_dirs(root_.path());
    env_.set("SSL_CERT_FILE", ca_->ca_cert_path().string());
    env_.unset("SSL_CERT_DIR");
    auto s = services();
    s.connects[core::BrokerType::DxTrade] = [this](core::BrokerConfig b, core::AccountConfig a) {
      return dxtrade::DxTradeBroker::connect(b, a, {.timings = dx_timings});
    };
    s.connects[core::BrokerType::Ibkr] = [](core::BrokerConfig b, core::AccountConfig a) {
      return broker_connector(core::BrokerType::Ibkr).connect(b, a);
    };
    // Read only when the broker tunnel is on.
    s.load_tunnel_api_key = [] { return std::optional<std::string>("tunnel-key"); };
    EXPECT_TRUE(register_group(dispatcher, register_broker_connection_commands, s));
    EXPECT_TRUE(register_group(dispatcher, register_trading_refresh_commands));
    EXPECT_TRUE(register_group(dispatcher, register_trading_desk_commands));
    // Only the key's store is faked: every market-data source is this build's own. A connect grace that never
    // passes within a drill: a client slow to connect on a busy machine is not told as a lost one.
    MarketDataSources sources{.load_api_key = [this] { return std::optional<std::string>(md_api_key); },
                              .report_timings = {.connect_grace = std::chrono::hours(1)}};
    EXPECT_TRUE(register_group(dispatcher, register_market_depth_commands, sources));
    dispatcher.manage(state);
    dispatcher.manage<core::EventSink>(sink);
  }

  void TearDown() override {
    (void)call("disconnect_l2");
    (void)call("disconnect_broker");
    EXPECT_TRUE(testkit::eventually([&] { return loggers_ended(); }));
  }

  Answer call(std::string_view command, nlohmann::json args = nlohmann::json::object()) {
    return call_command(dispatcher, command, std::move(args));
  }
  // A call left running on a thread of its own; its answer is read later.
  std::future<Answer> start_call(std::string command, nlohmann::json args = nlohmann::json::object()) {
    return std::async(std::launch::async,
                      [this, command = std::move(command), args = std::move(args)] { return call(command, args); });
  }

  // The app still answers the page: a command that reads the trading state comes back, with the connected
  // flag the page was last told.
  void expect_responsive(bool connected_flag) {
    auto answer = call("get_trading_state");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["connected"], connected_flag) << answer->dump();
  }

  // The status the page shows now: the last "connection-status" it was sent.
  nlohmann::json shown_status() const {
    auto last = sink->last("connection-status");
    return last ? nlohmann::json::parse(last->payload) : nlohmann::json();
  }
  // The first "connection-status" after the ones sent so far, within the drill's limit.
  std::optional<nlohmann::json> next_status(std::size_t sent_so_far) const {
    return connection_status_after(*sink, sent_so_far);
  }
  std::size_t statuses_sent() const { return sink->count("connection-status"); }

  // The broker connection lost to `fault`: the page is told within the drill's limit, the app answers it,
  // and nothing of the lost connection stands in the way of the next connect.
  void drill_lost_connection(const nlohmann::json& connected, const std::function<void()>& fault) {
    auto answer = call("connect_broker");
    ASSERT_TRUE(answer) << answer.error();
    ASSERT_EQ(shown_status(), connected);

    const auto before = statuses_sent();
    fault();
    EXPECT_EQ(next_status(before), kServerClosed);
    expect_responsive(false);
    auto again = call("connect_broker");
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(shown_status(), connected);
    EXPECT_EQ(*call("disconnect_broker"), nullptr);
  }

  // How many book updates the ladder the page last drew has seen.
  std::uint64_t ladder_updates() const {
    auto last = sink->last("depth-update");
    return last ? nlohmann::json::parse(last->payload)["update_count"].get<std::uint64_t>() : 0;
  }
  bool ladder_moves_past(std::uint64_t updates) const {
    return testkit::eventually([&] { return ladder_updates() > updates; }, kToldWithin);
  }
  // The ladder has stopped: two looks a little apart see the same one. Its update count then.
  std::optional<std::uint64_t> ladder_settled() const {
    std::uint64_t quiet = 0;
    const bool settled = testkit::eventually([&] {
      quiet = ladder_updates();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return ladder_updates() == quiet;
    });
    if (!settled) return std::nullopt;
    return quiet;
  }

  void use_dxtrade(const std::string& base_url) {
    auto config = state->config.blocking_lock();
    config->broker.broker_type = core::BrokerType::DxTrade;
    config->broker.base_url = base_url;
    config->broker.override_username = "trader";
    config->broker.override_password = "pw";
    config->account.id = "D1";
  }
  void use_ibkr(const std::string& gateway_address) {
    auto config = state->config.blocking_lock();
    config->broker.broker_type = core::BrokerType::Ibkr;
    config->broker.gateway_address = gateway_address;
    config->account.allow_live = false;
  }
  // Level 2 from the market-data service itself, over `protocol` ("quic" or "ws").
  void use_market_data(const std::string& protocol, const std::string& url) {
    auto config = state->config.blocking_lock();
    config->l2.market_data_source = "ibkr";
    config->l2.protocol = protocol;
    if (protocol == "quic") config->l2.quic_url = url;
    else config->l2.remote = url;
  }

  static const testkit::TestCa& ca() { return *ca_; }

  static inline std::unique_ptr<testkit::TestCa> ca_;
  // The market-data key the app's credential store would hold; set before a connect.
  std::string md_api_key = "k";
  // The DXtrade session's waits for the next connect.
  dxtrade::DxTradeTimings dx_timings = drill_timings();
  testkit::ScopedEnv env_;
  TempDir root_;
  Dispatcher dispatcher{rt};
};

}  // namespace orvane::app::testing
