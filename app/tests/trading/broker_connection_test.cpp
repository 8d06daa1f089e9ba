/*
 * Runs a broker connection through connect and disconnect against fake brokers and checks what the
 * front end is told, in which order, and what the shared state holds afterwards. A connect reads
 * the configuration, may start a tunnel, logs in, stores the broker and snapshot, emits events,
 * opens the order log, refreshes and then starts the stream loop. The tests replace one of these
 * steps through BrokerServices, mostly set in services_override before the first connect. Promises
 * and a gated sink hold a login or the loop at a known point, so that overlapping calls can be
 * tested without guessing at timing.
 */
#include "app/trading/broker_connection.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/commands/command_registrar.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/trading/broker_command.hpp"
#include "app/trading/trading_refresh.hpp"
#include "testkit/captured_log.hpp"
#include "trading/broker_lifecycle_fixture.hpp"

namespace orvane::app::testing {
namespace {

// Only the id differs between requests, so a test can match each emitted update to its request by
// id alone.
core::ShortLocateRequest locate(std::string id) {
  core::ShortLocateRequest r;
  r.id = std::move(id);
  r.symbol = "AAPL";
  r.requestedQuantity = 100;
  r.destination = "LOC1";
  return r;
}

using BrokerConnectionTest = BrokerLifecycleTest;

// The cases share one lifecycle and one state, so each pass has to end with disconnect(). A
// connect made while still connected does nothing, and the next case would then see no events.
TEST_F(BrokerConnectionTest, ConnectTellsTheFrontEndInOrderThenStreams) {
  struct Case {
    const char* name;
    std::vector<std::string> requests;
    std::vector<std::string> destinations;
    std::optional<std::string> account;
    std::vector<std::string> expected;
  };
  // The first state-update carries the initial snapshot and the last one follows the refresh.
  // Locate requests are sent one by one but destinations as a single list, so three requests and
  // two destinations give 1 + 1 + 3 + 1 + 1 = 7 events.
  const std::vector<Case> cases{
      {"no locate data", {}, {}, "ACC", {"connection-status", "state-update", "state-update"}},
      {"three requests, two destinations",
       {"L1", "L2", "L3"},
       {"LOC1", "LOC2"},
       "ACC",
       {"connection-status", "state-update", "short-locate-update", "short-locate-update", "short-locate-update",
        "short-locate-destinations", "state-update"}},
      {"no current account", {}, {}, std::nullopt, {"connection-status", "state-update", "state-update"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous pass's disconnect left a connection-status in the shared sink, which would
    // otherwise lead this case's list.
    sink->clear();
    auto broker = std::make_shared<FakeBroker>();
    core::AppState initial = c.account ? snapshot_with_account(*c.account) : core::AppState{};
    for (const auto& id : c.requests) initial.short_locate_requests.push_back(locate(id));
    initial.short_locate_destinations = c.destinations;
    // Has to come before connect(): with an empty queue the fixture hands out a fresh broker with
    // its own snapshot, and the counts checked on this one would stay at zero.
    queue_connection(broker, initial);

    ASSERT_TRUE(connect());
    // Read without waiting, because these events must already be out when connect() returns.
    EXPECT_EQ(names_of(sink->events()), c.expected);

    const auto status = payload_of(sink->events().front());
    EXPECT_EQ(status["connected"], true);
    EXPECT_EQ(status["account"], c.account ? nlohmann::json(*c.account) : nlohmann::json(nullptr));
    EXPECT_EQ(status["status"], "dxTrade: Connected");
    auto locates = sink->events_named("short-locate-update");
    // The updates have to follow the order of the snapshot's requests. Their number is already
    // fixed by the list of names above, so a case without requests simply skips this loop.
    for (std::size_t i = 0; i < locates.size(); ++i) EXPECT_EQ(payload_of(locates[i])["id"], c.requests[i]);
    if (!c.destinations.empty()) {
      EXPECT_EQ(payload_of(*sink->last("short-locate-destinations")), nlohmann::json(c.destinations));
    }
    // The refresh ran against the new broker before the loop started.
    EXPECT_EQ(broker->count(FakeBroker::Op::GetPositions), 1u);
    EXPECT_EQ(broker->count(FakeBroker::Op::GetOrders), 1u);
    EXPECT_EQ(broker->count(FakeBroker::Op::RequestOrderHistory), 1u);
    EXPECT_TRUE(connected());
    EXPECT_FALSE(stop_requested());
    EXPECT_EQ(stored_broker(), broker);
    EXPECT_TRUE(has_order_logger());

    // Stream events come after all of the above.
    ASSERT_TRUE(testkit::eventually([&] { return broker->stream_started(); }));
    // Counted only once the stream runs and before the push, so that one pushed event must raise
    // it by exactly one, here from 2 to 3.
    const auto before = sink->count("state-update");
    core::BrokerEvent::Orders orders{c.account.value_or(""), {order_of("O-1")}};
    ASSERT_TRUE(broker->push(orders));
    ASSERT_TRUE(testkit::eventually([&] { return sink->count("state-update") == before + 1; }));
    EXPECT_EQ(sink->events().back().name, "state-update");
    EXPECT_EQ(sink->events().back().target, core::EventTarget::main_window());
    disconnect();
  }
}

// Both connectors end in the same fixture method, and only the IBKR one raises ibkr_connects. The
// counter therefore shows which entry was chosen: 0 for dxTrade, 1 for IBKR.
TEST_F(BrokerConnectionTest, TheBrokerTypeChoosesTheConnectAndTheLabel) {
  struct Case {
    core::BrokerType type;
    int ibkr_connects;
    const char* status;
  };
  for (const auto& c : {Case{core::BrokerType::DxTrade, 0, "dxTrade: Connected"},
                        Case{core::BrokerType::Ibkr, 1, "IBKR: Connected"}}) {
    SCOPED_TRACE(c.status);
    sink->clear();
    // The counter and the records add up over the whole test. Without these resets the second pass
    // would find two records where it expects one.
    ibkr_connects = 0;
    records.clear();
    {
      // The inner scope releases the configuration before connect() needs it. Held any longer,
      // this thread would wait for a connect that waits for the lock.
      auto config = state->config.blocking_lock();
      config->broker.broker_type = c.type;
      config->broker.gateway_address = "10.0.0.5:4002";
      config->broker.client_id = 7;
      config->account.id = "ACC";
      config->account.allow_live = true;
    }
    ASSERT_TRUE(connect());
    EXPECT_EQ(ibkr_connects.load(), c.ibkr_connects);
    EXPECT_EQ(payload_of(*sink->last("connection-status"))["status"], c.status);
    // The configuration's own sections, as they stand.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].broker, state->config.blocking_lock()->broker);
    EXPECT_EQ(records[0].account, state->config.blocking_lock()->account);
    disconnect();
  }
}

// The fixture records the call and then answers connect_error, so the failure comes from the login
// step, before anything is stored or emitted. The text is built in layers: "Connection failed: "
// from the connect, "login failed: " from the error's kind, then the message.
TEST_F(BrokerConnectionTest, AFailedConnectAnswersItsErrorAndChangesNothing) {
  connect_error = core::CoreError::login("invalid password");
  EXPECT_EQ(connect().error(), "Connection failed: login failed: invalid password");
  EXPECT_TRUE(sink->events().empty());
  EXPECT_FALSE(snapshot());
  EXPECT_FALSE(stored_broker());
  EXPECT_FALSE(has_stream_task());
}

TEST(BrokerConnectJob, TheDxtradeConnectorReachesTheDxtradeClient) {
  core::BrokerConfig broker;
  broker.broker_type = core::BrokerType::DxTrade;
  broker.base_url = "http://127.0.0.1:1/";  // a privileged port nothing listens on
  broker.override_username = "trader";
  broker.override_password = "pw";
  // This is the real connector rather than the fixture's. The "HTTP error: " prefix shows that the
  // request was attempted, and not that the settings were turned down beforehand.
  auto result = broker_connector(core::BrokerType::DxTrade).connect(broker, core::AccountConfig{});
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().to_string(), ::testing::StartsWith("HTTP error: "));
  EXPECT_THAT(result.error().to_string(), ::testing::HasSubstr("127.0.0.1"));
}

TEST(BrokerConnectJob, TheIbkrConnectorReachesTheTwsClient) {
  core::BrokerConfig broker;
  broker.broker_type = core::BrokerType::Ibkr;
  broker.gateway_address = "127.0.0.1:1";  // a privileged port nothing listens on
  auto result = broker_connector(core::BrokerType::Ibkr).connect(broker, core::AccountConfig{});
  ASSERT_FALSE(result);
  // The match ends at "client_id=" because this test sets no id and should not depend on the
  // default one.
  EXPECT_THAT(result.error().to_string(),
              ::testing::HasSubstr("config error: Failed to connect to TWS/Gateway at 127.0.0.1:1 (client_id="));
  EXPECT_THAT(result.error().to_string(), ::testing::HasSubstr("Connection refused"));
}

// An exception in the connector must come back as the connect's error text and not escape through
// block_on into the caller.
TEST_F(BrokerConnectionTest, AConnectThatThrowsIsAJoinError) {
  auto s = services();
  s.connects[core::BrokerType::DxTrade] = [](core::BrokerConfig, core::AccountConfig) -> ConnectResult {
    throw std::runtime_error("client crashed");
  };
  // Must be set before the first connect() or disconnect() of the test: the fixture builds its
  // lifecycle once, on first use, and ignores later changes to the override.
  services_override = s;
  EXPECT_EQ(connect().error(), "Task join error: client crashed");
}

// The tunnel's side as the test sees it: what it was started with, and its stop signal.
struct TunnelProbe {
  // Guards the lists between a running starter and stopped(). The tests read starts and stops
  // directly only after connect() has returned.
  std::mutex mutex;
  std::vector<std::vector<std::string>> starts;
  std::vector<runtime::WatchReceiver<bool>> stops;
  // When set, a start is still recorded in starts but adds nothing to stops, so the two lists
  // share indexes only while no start fails.
  std::optional<std::string> failure;
  // Goes up with each successful start, so every tunnel gets its own address: 40001 for the first,
  // 40002 for the second.
  std::uint16_t next_port = 40001;

  TunnelStart starter() {
    // The lambda is a coroutine, and its frame does not copy the captured pointer. Both the
    // closure and this probe have to live until the returned task is done.
    return [this](std::string url, std::string key, std::string service,
                  runtime::WatchReceiver<bool> stop) -> runtime::Task<runtime::Result<TunnelAddress, std::string>> {
      std::lock_guard lock(mutex);
      starts.push_back({url, key, service});
      if (failure) co_return runtime::unexpected(*failure);
      stops.push_back(stop);
      co_return TunnelAddress{"127.0.0.1", next_port++};
    };
  }
  // The index counts successful starts. One that was never reached makes at() throw, which fails
  // the test instead of reading past the end.
  bool stopped(std::size_t i) {
    std::lock_guard lock(mutex);
    return runtime::stop_raised(stops.at(i));
  }
};

class BrokerTunnelTest : public BrokerLifecycleTest {
 protected:
  // Rewrites the tunnel URL on each call, so a test may append to it and call this again for a
  // clean one. The services only take effect if the lifecycle has not been built yet, but later
  // calls would install the same probe anyway.
  void use_tunnel(core::BrokerType type, std::optional<std::string> key) {
    {
      auto config = state->config.blocking_lock();
      config->broker.broker_type = type;
      config->broker.gateway_address = "10.0.0.5:4002";
      config->l2.broker_tunnel = true;
      config->l2.tunnel_quic_url = "quic://tunnel.example:443";
    }
    auto s = services();
    s.start_tunnel = probe.starter();
    s.load_tunnel_api_key = [key] { return key; };
    services_override = s;
  }
  bool has_tunnel() { return state->broker.status().has_tunnel; }
  TunnelProbe probe;
};

TEST_F(BrokerTunnelTest, WithDxtradeTheTunnelSettingIsIgnored) {
  // The missing key is deliberate: with the tunnel in use, a connect without a key fails, so a
  // connect that succeeds shows that the setting was not looked at.
  use_tunnel(core::BrokerType::DxTrade, std::nullopt);
  ASSERT_TRUE(connect());
  EXPECT_TRUE(probe.starts.empty());
  EXPECT_EQ(records.at(0).broker.gateway_address, "10.0.0.5:4002");
  EXPECT_FALSE(has_tunnel());
}

// The key is checked before the tunnel and the login, so a missing one leaves no start, no connect
// call and no event.
TEST_F(BrokerTunnelTest, WithoutAnApiKeyNothingStarts) {
  use_tunnel(core::BrokerType::Ibkr, std::nullopt);
  EXPECT_EQ(connect().error(), "API key required for broker tunnel");
  EXPECT_TRUE(probe.starts.empty());
  EXPECT_TRUE(records.empty());
  EXPECT_TRUE(sink->events().empty());
  EXPECT_FALSE(has_tunnel());
}

// The starter is reached and answers an error. The connect must then give up and not fall back to
// the gateway's direct address, which an entry in records would reveal.
TEST_F(BrokerTunnelTest, ATunnelThatFailsStopsTheConnect) {
  use_tunnel(core::BrokerType::Ibkr, "KEY");
  probe.failure = "Failed to bind tunnel listener";
  EXPECT_EQ(connect().error(), "Broker tunnel failed: Failed to bind tunnel listener");
  EXPECT_TRUE(records.empty());
  EXPECT_FALSE(has_tunnel());
}

// The tunnel's address is shown in the log once the tunnel runs, and in the tunnel's own lines: a line break
// there would forge lines. The connect refuses it before anything starts, naming the setting.
TEST_F(BrokerTunnelTest, ATunnelAddressHoldingAControlCharacterStopsTheConnect) {
  struct Case {
    std::string inserted;
    const char* told;
  };
  // Each case names the first offending character only: "\r\n" is reported as the carriage return.
  // The NUL case passes its length, 7, because a string built from the bare literal would end at
  // the NUL and be empty.
  for (const Case& c :
       {Case{"\r\nINFO forged", "a carriage return (0x0D)"}, Case{std::string("\0forged", 7), "a NUL (0x00)"},
        Case{"\x1b[2Kforged", "a control character (0x1B)"}}) {
    SCOPED_TRACE(c.told);
    // Installed before the connect so that it catches all the connect logs. The refused address
    // must not appear there either, which is what the search for "forged" checks.
    testkit::CapturedLog log(testkit::CapturedLog::DefaultLogger{}, 256);
    use_tunnel(core::BrokerType::Ibkr, "KEY");
    state->config.blocking_lock()->l2.tunnel_quic_url += c.inserted;
    auto connected = connect();
    EXPECT_FALSE(connected) << "the connect went on through a tunnel to that address";
    if (!connected) {
      // The configured URL has 25 characters, so the first appended one is at position 26, counted
      // from 1.
      EXPECT_EQ(connected.error(),
                std::string("Broker tunnel failed: the tunnel's QUIC URL (l2.tunnel_quic_url) holds ") + c.told +
                    " at position 26; nothing was sent");
    }
    EXPECT_TRUE(probe.starts.empty());
    EXPECT_TRUE(records.empty());
    EXPECT_FALSE(has_tunnel());
    EXPECT_EQ(log.text().find("forged"), std::string::npos) << log.text();
  }
}

TEST_F(BrokerTunnelTest, TheIbkrConnectGoesThroughTheTunnelUntilDisconnect) {
  use_tunnel(core::BrokerType::Ibkr, "KEY");
  ASSERT_TRUE(connect());
  ASSERT_EQ(probe.starts.size(), 1u);
  EXPECT_EQ(probe.starts[0], (std::vector<std::string>{"quic://tunnel.example:443", "KEY", "ibkr"}));
  EXPECT_EQ(records.at(0).broker.gateway_address, "127.0.0.1:40001");
  EXPECT_TRUE(has_tunnel());
  EXPECT_FALSE(probe.stopped(0));

  disconnect();
  EXPECT_TRUE(probe.stopped(0));
  EXPECT_FALSE(has_tunnel());
}

// A failed login does not stop the tunnel it went through. That tunnel stays in the state until
// the next connect replaces it or a disconnect ends it, so no more than one is left running.
TEST_F(BrokerTunnelTest, ATunnelLeftByAFailedConnectIsReplacedByTheNextOne) {
  use_tunnel(core::BrokerType::Ibkr, "KEY");
  connect_error = core::CoreError::io_error(std::make_error_code(std::errc::connection_refused));
  // Only the prefix is compared, since the rest is the system's own wording for the error code.
  EXPECT_TRUE(connect().error().starts_with("Connection failed: IO error: "));
  EXPECT_TRUE(has_tunnel());
  EXPECT_FALSE(probe.stopped(0));

  // connect_error is still set, so this connect fails as well, but only after it has stopped
  // tunnel 0 and started tunnel 1.
  EXPECT_FALSE(connect());
  ASSERT_EQ(probe.stops.size(), 2u);
  EXPECT_TRUE(probe.stopped(0));
  EXPECT_FALSE(probe.stopped(1));

  disconnect();
  EXPECT_TRUE(probe.stopped(1));
  EXPECT_EQ(payload_of(*sink->last("connection-status")),
            nlohmann::json({{"connected", false}, {"account", nullptr}, {"status", "Disconnected"}}));
}

// Fixes the order of the steps by stopping in the middle: broker, snapshot and connected status
// come before the log folder is looked up, the refresh and the stream after it. The failure undoes
// nothing, so a disconnect is needed to let the broker go.
TEST_F(BrokerConnectionTest, WithoutAConfigurationFolderTheConnectStopsBeforeTheLog) {
  auto broker = std::make_shared<FakeBroker>();
  queue_connection(broker, snapshot_with_account("ACC"));
  auto s = services();
  s.order_log_dir = [] { return std::optional<std::filesystem::path>(); };
  services_override = s;

  EXPECT_EQ(connect().error(), "Failed to determine DB path");
  // What came before stays: the broker, the snapshot and the front end's connected status.
  EXPECT_EQ(stored_broker(), broker);
  EXPECT_TRUE(snapshot());
  EXPECT_TRUE(connected());
  EXPECT_EQ(names_of(sink->events()), (std::vector<std::string>{"connection-status", "state-update"}));
  EXPECT_FALSE(broker->stream_started());
  EXPECT_EQ(broker->count(FakeBroker::Op::GetPositions), 0u);
  EXPECT_FALSE(has_stream_task());

  disconnect();
  EXPECT_TRUE(broker->disconnected());
  EXPECT_FALSE(stored_broker());
  EXPECT_TRUE(snapshot());
}

TEST_F(BrokerConnectionTest, AnOrderLoggerThatCannotStartIsReported) {
  struct Case {
    const char* error;
    bool connects;
  };
  // Both errors come from the same call and differ only in their text, so the text decides: a
  // thread that cannot start ends the connect, a database that cannot be opened only costs the
  // log.
  for (const auto& c : {Case{"Failed to spawn order-logger thread: Resource temporarily unavailable", false},
                        Case{"Failed to open orders DB: unable to open database file", true}}) {
    SCOPED_TRACE(c.error);
    auto broker = std::make_shared<FakeBroker>();
    queue_connection(broker, snapshot_with_account("ACC"));
    auto s = services();
    s.start_order_logger = [error = std::string(c.error)](std::filesystem::path) {
      return runtime::Result<OrderLogSender, std::string>(runtime::unexpected(error));
    };
    // A lifecycle of its own for each case, because the fixture's would keep the first case's
    // services. TearDown does not know about it, so the loop has to disconnect it itself.
    BrokerLifecycle lifecycle(rt, s);

    ::testing::internal::CaptureStdout();
    auto connected = rt.block_on(lifecycle.connect(state, sink));
    // Output is taken back before any assertion, since an early return would leave stdout captured
    // and hide the failure message.
    const auto out = ::testing::internal::GetCapturedStdout();
    if (c.connects) {
      // Trading goes on without the log, and the log says so.
      ASSERT_TRUE(connected) << connected.error();
      EXPECT_NE(out.find("Order log unavailable, orders of this connection are not logged: " + std::string(c.error)),
                std::string::npos)
          << out;
      EXPECT_TRUE(testkit::eventually([&] { return broker->stream_started(); }));
      EXPECT_FALSE(has_order_logger());
    } else {
      EXPECT_EQ(connected.error(), "Failed to start order logger: " + std::string(c.error));
      EXPECT_FALSE(broker->stream_started());
    }
    // Needed after the failing case too: a connect that stops at the log step can leave its broker
    // in the shared state, and the next case would then count as already connected.
    rt.block_on(lifecycle.disconnect(*state, *sink));
  }
}

TEST_F(BrokerConnectionTest, DisconnectWhileNeverConnectedStillTellsTheFrontEnd) {
  disconnect();
  EXPECT_EQ(names_of(sink->events()), (std::vector<std::string>{"connection-status"}));
  EXPECT_EQ(payload_of(sink->events()[0]),
            nlohmann::json({{"connected", false}, {"account", nullptr}, {"status", "Disconnected"}}));
  EXPECT_TRUE(stop_requested());
  EXPECT_FALSE(connected());
}

TEST_F(BrokerConnectionTest, DisconnectTakesEverythingDownButKeepsTheSnapshot) {
  auto broker = std::make_shared<FakeBroker>();
  core::Order order = order_of("O-1");
  // Set before the connect, because the refresh fetches this order and passes it to the order log.
  // It is the one row expected in the database at the end.
  broker->set_orders({order});
  queue_connection(broker, snapshot_with_account("ACC"));
  ASSERT_TRUE(connect());
  ASSERT_TRUE(testkit::eventually([&] { return broker->stream_started(); }));
  const auto kept = snapshot();

  disconnect();
  EXPECT_TRUE(broker->disconnected());
  EXPECT_FALSE(stored_broker());
  EXPECT_FALSE(connected());
  EXPECT_TRUE(stop_requested());
  EXPECT_FALSE(has_stream_task());
  EXPECT_FALSE(has_order_logger());
  ASSERT_TRUE(snapshot());
  EXPECT_EQ(snapshot()->serialize(), kept->serialize());
  // A disconnect asked for: the loop ends without "server closed connection".
  EXPECT_EQ(sink->events().back().name, "connection-status");
  EXPECT_EQ(payload_of(sink->events().back())["status"], "Disconnected");
  // One status for the connect and one for the disconnect. A third would mean that the loop had
  // reported its own end.
  EXPECT_EQ(sink->count("connection-status"), 2u);
  // The logger wrote the refresh's orders and then ended on the stop message.
  EXPECT_TRUE(testkit::eventually([&] { return loggers_ended(); }));
  // Read only after the logger has ended, as it writes its lines and rows on its own thread.
  EXPECT_EQ(lines->count_starting("[order-logger] shutting down"), 1u);
  EXPECT_EQ(read_rows(dir.path() / "orders.db").size(), 1u);
}

TEST_F(BrokerConnectionTest, DisconnectGoesOnWhenTheLoopDoesNotEndInTime) {
  auto s = services();
  s.stream_stop_limit = 300ms;
  services_override = s;
  // Checks the default, since the test itself runs with the shortened limit.
  EXPECT_EQ(BrokerServices{}.stream_stop_limit, 10s);

  auto gated = std::make_shared<GatedSink>("STALL");
  auto broker = std::make_shared<FakeBroker>();
  queue_connection(broker, snapshot_with_account("ACC"));
  ASSERT_TRUE(connect(gated));
  core::BrokerEvent::Orders stall{"ACC", {order_of("STALL")}};
  ASSERT_TRUE(broker->push(stall));
  // Shows that the loop is stuck inside emit() before the disconnect begins. Otherwise the loop
  // could end in time and the limit would go untested.
  ASSERT_TRUE(testkit::eventually([&] { return gated->blocked() == 1; }));

  const auto started = std::chrono::steady_clock::now();
  // Runs on its own thread so that this one can look at the state during the wait.
  // std::launch::async matters: a deferred call would not start until get().
  auto disconnecting = std::async(std::launch::async, [&] { disconnect(gated.get()); });
  // While it waits for the loop, a broker command answers at once: the wait holds none of the state's locks.
  ASSERT_TRUE(testkit::eventually([&] { return stored_broker() == nullptr; }));
  const auto taken = rt.block_on(take_broker(*state));
  // The disconnect is still waiting although take_broker has already answered, so the answer did
  // not depend on the wait being over.
  EXPECT_EQ(disconnecting.wait_for(0s), std::future_status::timeout);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "Not connected");
  EXPECT_FALSE(rt.block_on(get_trading_state(*state))["connected"].get<bool>());
  disconnecting.get();
  const auto took = std::chrono::steady_clock::now() - started;
  // The lower bound shows that the whole limit was waited out; the upper one lies under the 10s
  // default, so ignoring the override would fail here.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(payload_of(*gated->recording.last("connection-status"))["status"], "Disconnected");

  // Released, the loop ends by itself and, since the end was asked for, quietly.
  gated->open();
  // Two updates came from the connect and the third is the one that was held, so the loop has
  // moved on.
  EXPECT_TRUE(testkit::eventually([&] { return gated->recording.count("state-update") >= 3; }));
  // An event that must not come cannot be waited for, so the loop gets some time in which it could
  // wrongly send one.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(gated->recording.count("connection-status"), 2u);
}

// A connect_broker that comes while one runs (a page reloaded during a slow login, a second click) waits for it
// and answers its outcome: one login, whatever that login answers. Meanwhile the state read says "connecting".
TEST_F(BrokerConnectionTest, AConnectWhileOneRunsJoinsIt) {
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "the login fails" : "the login succeeds");
    // A fresh state for each pass, so that the first reading below finds neither a snapshot nor a
    // connection.
    state = std::make_shared<SharedAppState>(core::Orvane2Config{});
    sink->clear();
    auto broker = std::make_shared<FakeBroker>();
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<int> calls{0};
    auto s = services();
    s.connects[core::BrokerType::DxTrade] = [&, released](core::BrokerConfig, core::AccountConfig) -> ConnectResult {
      // Only the first call sets the promise, as setting it twice throws. A second login then
      // shows up as a count of 2 and not as an exception.
      if (calls.fetch_add(1) == 0) entered.set_value();
      released.wait();
      if (fails) return runtime::unexpected(core::CoreError::login("bad password"));
      return broker->connection(snapshot_with_account("ACC"));
    };
    BrokerLifecycle lifecycle(rt, s);

    EXPECT_EQ(rt.block_on(get_trading_state(*state)).dump(), R"({"account":null,"connected":false,"state":null})");
    auto first = rt.spawn(lifecycle.connect(state, sink));
    entered.get_future().wait();
    EXPECT_EQ(rt.block_on(get_trading_state(*state)).dump(),
              R"({"account":null,"connected":false,"connecting":true,"state":null})");
    testkit::CapturedLog log(testkit::CapturedLog::DefaultLogger{}, 64);
    auto second = rt.spawn(lifecycle.connect(state, sink));
    // The login is released only after the second call has said that it is waiting. Released
    // earlier, the first could finish before the second arrives, and nothing would be joined.
    EXPECT_TRUE(log.shows("this one waits for its outcome"));
    release.set_value();
    auto a = first.blocking_join();
    auto b = second.blocking_join();
    // Checks only that both tasks ran to their end. Each holds the connect's own outcome, which
    // may still be an error.
    ASSERT_TRUE(a && b);

    const auto text = [](const ConnectOutcome& outcome) { return outcome ? std::string("null") : outcome.error(); };
    EXPECT_EQ(calls.load(), 1) << "one login";
    EXPECT_EQ(text(*b), text(*a)) << "the joined call answers the running connect's outcome";
    EXPECT_EQ(text(*a), fails ? "Connection failed: login failed: bad password" : "null");
    EXPECT_FALSE(rt.block_on(get_trading_state(*state)).contains("connecting"));
    EXPECT_EQ(connected(), !fails);
    EXPECT_FALSE(broker->disconnected());
    EXPECT_EQ(sink->count("connection-status"), fails ? 0u : 1u);
    rt.block_on(lifecycle.disconnect(*state, *sink));
  }
}

// A connect_broker while connected has nothing to do: the connection and its broker stay as they are.
TEST_F(BrokerConnectionTest, AConnectWhileConnectedLeavesTheConnection) {
  auto first = std::make_shared<FakeBroker>();
  queue_connection(first, snapshot_with_account("ACC"));
  ASSERT_TRUE(connect());
  const auto events = sink->events().size();

  ASSERT_TRUE(connect());
  EXPECT_EQ(records.size(), 1u) << "no second login";
  EXPECT_EQ(stored_broker(), first);
  EXPECT_FALSE(first->disconnected());
  EXPECT_EQ(sink->events().size(), events);

  // After a disconnect the next one connects again.
  disconnect();
  // The queue is empty by now, so this connect is given a fresh broker from the fixture.
  ASSERT_TRUE(connect());
  EXPECT_EQ(records.size(), 2u);
  EXPECT_TRUE(connected());
}

// A gateway that never answers: the broker's connect hangs until the test lets it return. The disconnect must
// not wait for it, and the connect, once its broker answers, must leave nothing of itself behind — with or
// without a new connection made meanwhile (which must not wait for the hanging one either).
TEST_F(BrokerConnectionTest, ADisconnectOvertakesAConnectThatHangs) {
  for (const bool reconnect : {false, true}) {
    SCOPED_TRACE(reconnect ? "a new connect meanwhile" : "no new connect");
    state = std::make_shared<SharedAppState>(core::Orvane2Config{});
    sink->clear();
    auto hanging = std::make_shared<FakeBroker>();
    auto next = std::make_shared<FakeBroker>();
    hanging->set_positions({core::Position{}});
    std::promise<void> entered;
    std::promise<void> answer;
    auto answered = answer.get_future().share();
    std::atomic<int> calls{0};
    auto s = services();
    s.connects[core::BrokerType::DxTrade] = [&, answered](core::BrokerConfig, core::AccountConfig) -> ConnectResult {
      // The first login hangs until the test answers it, and later ones return at once with
      // another broker and account. OLD and NEW then tell whose snapshot ended up in the state.
      if (calls.fetch_add(1) == 0) {
        entered.set_value();
        answered.wait();
        return hanging->connection(snapshot_with_account("OLD"));
      }
      return next->connection(snapshot_with_account("NEW"));
    };
    BrokerLifecycle lifecycle(rt, s);

    auto overtaken = rt.spawn(lifecycle.connect(state, sink));
    entered.get_future().wait();
    auto disconnecting = rt.spawn(lifecycle.disconnect(*state, *sink));
    const bool prompt = testkit::eventually([&] { return disconnecting.is_finished(); }, 2s);
    EXPECT_TRUE(prompt) << "the disconnect waited for the broker's connect";
    // If the disconnect did wait, the login has to be released first, or the joins would hang the
    // test instead of failing it.
    if (!prompt) answer.set_value();
    ASSERT_TRUE(disconnecting.blocking_join());
    if (!prompt) return;
    EXPECT_FALSE(overtaken.is_finished());
    EXPECT_FALSE(connected());
    EXPECT_EQ(names_of(sink->events()), std::vector<std::string>{"connection-status"});
    EXPECT_EQ(payload_of(sink->events()[0])["status"], "Disconnected");

    if (reconnect) {
      auto connected_again = rt.block_on(lifecycle.connect(state, sink));
      ASSERT_TRUE(connected_again) << connected_again.error();
    }
    // Taken before the hanging login is answered: one event without a reconnect, four with it. The
    // list must be the same once the overtaken connect has ended.
    const auto events_before = sink->events();

    answer.set_value();
    auto result = overtaken.blocking_join();
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error(), "Connection failed: cancelled by disconnect");
    // The late broker was never stored, so no disconnect could reach it; the overtaken connect has
    // to close it itself.
    EXPECT_TRUE(hanging->disconnected());
    EXPECT_FALSE(hanging->stream_started());
    EXPECT_EQ(hanging->count(FakeBroker::Op::GetPositions), 0u);
    EXPECT_EQ(names_of(sink->events()), names_of(events_before)) << "the overtaken connect emits nothing";
    if (reconnect) {
      // The overtaken connect finishes last, yet must not replace or tear down what the newer one
      // stored.
      EXPECT_EQ(stored_broker(), next);
      EXPECT_FALSE(next->disconnected());
      EXPECT_TRUE(connected());
      EXPECT_EQ(snapshot()->current_account_id(), "NEW");
      EXPECT_TRUE(has_order_logger());
      EXPECT_TRUE(has_stream_task());
    } else {
      EXPECT_FALSE(stored_broker());
      EXPECT_FALSE(snapshot());
      EXPECT_FALSE(connected());
      EXPECT_FALSE(has_order_logger());
      EXPECT_FALSE(has_stream_task());
    }
    rt.block_on(lifecycle.disconnect(*state, *sink));
  }
}

// The old connection's loop is stuck past the disconnect's stop limit with one of its events still queued; the
// next connect clears broker_stop_requested again. That event must still never reach the new snapshot.
TEST_F(BrokerConnectionTest, ALateLoopNeverFeedsTheNextConnection) {
  auto s = services();
  s.stream_stop_limit = 200ms;
  services_override = s;
  auto gated = std::make_shared<GatedSink>("STALL");
  auto old_broker = std::make_shared<FakeBroker>();
  auto new_broker = std::make_shared<FakeBroker>();
  // Connections are handed out in the order they were queued, so the first connect gets old_broker
  // and the second new_broker.
  queue_connection(old_broker, snapshot_with_account("ACC"));
  queue_connection(new_broker, snapshot_with_account("ACC"));

  ASSERT_TRUE(connect(gated));
  core::BrokerEvent::Orders stall{"ACC", {order_of("STALL")}};
  core::BrokerEvent::Orders late{"ACC", {order_of("OLD-LATE")}};
  ASSERT_TRUE(old_broker->push(stall));
  ASSERT_TRUE(testkit::eventually([&] { return gated->blocked() == 1; }));
  // Pushed while the loop is held in emit(), so it stays queued and is read only after the gate
  // opens, when the new connection is already in place.
  ASSERT_TRUE(old_broker->push(late));

  disconnect(gated.get());
  ASSERT_TRUE(connect(gated));
  EXPECT_EQ(stored_broker(), new_broker);
  // With the flag cleared again, it can no longer tell the old loop to stop. The old loop needs
  // some other sign that its connection is over.
  EXPECT_FALSE(stop_requested());

  gated->open();
  EXPECT_TRUE(testkit::eventually([&] { return new_broker->stream_started(); }));
  std::this_thread::sleep_for(300ms);
  // Held first: the range of a for loop does not keep the temporary that owns the orders alive.
  const auto after = snapshot();
  ASSERT_TRUE(after);
  for (const auto& o : after->orders) EXPECT_NE(o.orderId, "OLD-LATE");
  EXPECT_TRUE(connected());
  // Connected, disconnected and connected again make three.
  EXPECT_EQ(gated->recording.count("connection-status"), 3u) << "no \"server closed connection\" from the old loop";

  // The new loop must still deliver, which shows that holding off the old one did not also cut off
  // its successor.
  core::BrokerEvent::Orders fresh{"ACC", {order_of("NEW-1")}};
  ASSERT_TRUE(new_broker->push(fresh));
  ASSERT_TRUE(testkit::eventually([&] { return !snapshot()->orders.empty() && snapshot()->orders[0].orderId == "NEW-1"; }));
}

TEST_F(BrokerConnectionTest, TheCommandsRunThroughTheDispatcher) {
  Dispatcher dispatcher(rt);
  ASSERT_TRUE(register_group(dispatcher, register_broker_connection_commands, services()));
  ASSERT_TRUE(register_group(dispatcher, register_trading_refresh_commands));
  dispatcher.manage(state);
  // Registered under the interface type and not as a RecordingSink, so that commands asking for an
  // EventSink find it.
  dispatcher.manage<core::EventSink>(sink);

  auto connected_answer = call(dispatcher, "connect_broker");
  ASSERT_TRUE(connected_answer) << connected_answer.error();
  EXPECT_EQ(*connected_answer, nullptr);
  auto read = call(dispatcher, "get_trading_state");
  ASSERT_TRUE(read);
  // Compares only the start, as the serialized snapshot that follows is long and not the point
  // here.
  EXPECT_TRUE(read->dump().starts_with(R"({"account":"ACC","connected":true,"state":{)")) << read->dump();
  // Also serves as the cleanup: the fixture's own lifecycle is never built in this test, so
  // TearDown would not disconnect, and the order logger would still be running when it checks.
  EXPECT_EQ(*call(dispatcher, "disconnect_broker"), nullptr);
  EXPECT_EQ((*call(dispatcher, "get_trading_state"))["connected"], false);
}

}  // namespace
}  // namespace orvane::app::testing
