// The connect commands: which source a connect starts and with what, what the page is told, the errors of
// each source, connect_symbol's fall back to the broker, and connects and a disconnect that overlap.
#include "app/market_depth/session_connect.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "market_depth/forwarder_fixture.hpp"
#include "market_depth/source_fakes.hpp"
#include "support/session_checks.hpp"
#include "testkit/captured_log.hpp"
#include "testkit/quic/fake_market_data_service.hpp"

namespace orvane::app {
namespace {

using Op = testkit::FakeBroker::Op;

class SessionConnectTest : public testing::SessionCommandsTest {};

// A broker's depth subscriptions wait, past its disconnect, until released, and at the latest until this goes.
struct HeldDepthSubscriptions {
  explicit HeldDepthSubscriptions(testkit::FakeBroker& b) : broker(b) { b.hold_past_disconnect(Op::SubscribeDepth); }
  ~HeldDepthSubscriptions() { broker.release(Op::SubscribeDepth); }
  HeldDepthSubscriptions(const HeldDepthSubscriptions&) = delete;
  HeldDepthSubscriptions& operator=(const HeldDepthSubscriptions&) = delete;
  testkit::FakeBroker& broker;
};

// The word of a session on its way in, sent as soon as the one before it has gone.
std::string connecting(const std::string& symbol) {
  return R"(l2-connection-status {"connected":false,"connecting":true,"level":null,"protocol":null,"symbol":")" +
         symbol + R"("})";
}

TEST_F(SessionConnectTest, TheSettingsChooseTheSourceAndThePageIsToldWhichRuns) {
  struct Case {
    const char* command;
    std::string source;
    std::string protocol;
    std::vector<std::string> starts;
    std::string status;
    std::string logged;
  };
  const std::string quic_l2 = "quic quic://md.example:4433 AAPL key=k-123 luld=1 l1=0";
  const std::string ws_l2 = "ws wss://md.example/api/ws/l2 AAPL key=k-123 luld=1 l1=0";
  for (const auto& c : {
           // No broker is connected: its feed has nothing to give until one is.
           Case{"connect_l2",
                "broker",
                "quic",
                {},
                R"({"connected":false,"symbol":"AAPL","protocol":"broker","level":"l2"})",
                "info L2: using broker depth + T&S for AAPL"},
           // The broker feed reports level 2 at level 1 as well.
           Case{"connect_l1",
                "broker",
                "quic",
                {},
                R"({"connected":false,"symbol":"AAPL","protocol":"broker","level":"l2"})",
                "info L1: using broker depth + T&S for AAPL"},
           Case{"connect_l2",
                "ibkr",
                "quic",
                {quic_l2},
                R"({"connected":true,"symbol":"AAPL","protocol":"quic","level":"l2"})",
                "info L2: connecting via QUIC to quic://md.example:4433 for AAPL"},
           Case{"connect_l1",
                "ibkr",
                "quic",
                {"quic quic://md.example:4433 AAPL key=k-123 luld=1 l1=1"},
                R"({"connected":true,"symbol":"AAPL","protocol":"quic","level":"l1"})",
                "info L1: connecting via QUIC to quic://md.example:4433 for AAPL"},
           Case{"connect_l2",
                "ibkr",
                "ws",
                {ws_l2},
                R"({"connected":true,"symbol":"AAPL","protocol":"ws","level":"l2"})",
                "info L2: connecting via WS to wss://md.example/api/ws/l2 for AAPL"},
           // The comparisons are exact: anything but "quic" and "quic-tunnel" is the websocket.
           Case{"connect_l2",
                "ibkr",
                "QUIC",
                {ws_l2},
                R"({"connected":true,"symbol":"AAPL","protocol":"QUIC","level":"l2"})",
                "info L2: connecting via WS to wss://md.example/api/ws/l2 for AAPL"},
           Case{"connect_l2",
                "ibkr",
                "",
                {ws_l2},
                R"({"connected":true,"symbol":"AAPL","protocol":"","level":"l2"})",
                "info L2: connecting via WS to wss://md.example/api/ws/l2 for AAPL"},
           Case{"connect_l2",
                "Broker",
                "quic",
                {quic_l2},
                R"({"connected":true,"symbol":"AAPL","protocol":"quic","level":"l2"})",
                "info L2: connecting via QUIC to quic://md.example:4433 for AAPL"},
           Case{"connect_l2",
                "ibkr",
                "quic-tunnel",
                {"tunnel quic://tunnel.example:4433 key=k-123 ibkr", "ibkr AAPL 127.0.0.1:40123 rows=10 l2"},
                R"({"connected":true,"symbol":"AAPL","protocol":"quic-tunnel","level":"l2"})",
                "info L2: tunnel started on 127.0.0.1:40123 -> quic://tunnel.example:4433 -> gw.example"},
           Case{"connect_l1",
                "ibkr",
                "quic-tunnel",
                {"tunnel quic://tunnel.example:4433 key=k-123 ibkr", "ibkr AAPL 127.0.0.1:40123 rows=10 l1"},
                R"({"connected":true,"symbol":"AAPL","protocol":"quic-tunnel","level":"l1"})",
                "info L1: tunnel started on 127.0.0.1:40123 -> quic://tunnel.example:4433 -> gw.example"},
       }) {
    SCOPED_TRACE(std::string(c.command) + " " + c.source + "/" + c.protocol);
    testkit::CapturedLog log("orvane2::l2_cmds", 256);
    const auto before = fakes.starts().size();
    sink->clear();
    configure(c.source, c.protocol);
    EXPECT_EQ(testing::error_of(call(c.command, {{"symbol", "AAPL"}, {"depth", 10}})), kOk);
    auto starts = fakes.starts();
    EXPECT_EQ(std::vector<std::string>(starts.begin() + static_cast<std::ptrdiff_t>(before), starts.end()), c.starts);
    auto status = event_lines("l2-connection-status", true);
    ASSERT_GE(status.size(), 2u);
    // The teardown of the previous case's session says nothing but that the new one is on its way.
    EXPECT_EQ(status[0], connecting("AAPL"));
    EXPECT_EQ(status[1], "l2-connection-status " + c.status);
    auto session = values();
    EXPECT_TRUE(session->l2_connected);
    EXPECT_EQ(session->l2_symbol, "AAPL");
    const bool client_l2 =
        c.source != "broker" && c.protocol != "quic-tunnel" && std::string(c.command) == "connect_l2";
    EXPECT_EQ(session->depth_command_tx.has_value(), client_l2);
    EXPECT_EQ(session->ibkr_depth_client != nullptr, c.protocol == "quic-tunnel" && c.source != "broker");
    // The broker feed's signal has only its connection report to stop.
    EXPECT_TRUE(session->l2_shutdown_tx.has_value());
    EXPECT_TRUE(session->connection_task.has_value());
    EXPECT_EQ(log.text(), c.logged + "\n");
  }
}

TEST_F(SessionConnectTest, SymbolsAreTrimmedAndUpperCasedAndABlankOneChangesNothing) {
  configure("ibkr", "quic");
  ASSERT_EQ(testing::error_of(call("connect_l2", {{"symbol", "\u00a0 straße\t"}, {"depth", 25}})), kOk);
  EXPECT_EQ(fakes.client(0)->line, "quic quic://md.example:4433 STRASSE key=k-123 luld=1 l1=0");
  EXPECT_EQ(values()->l2_symbol, "STRASSE");

  for (const char* command : {"connect_l2", "connect_l1", "connect_symbol"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(testing::error_of(call(command, {{"symbol", " \u3000 "}, {"depth", 11}})), "Symbol cannot be empty");
    auto session = values();
    EXPECT_EQ(session->l2_depth, 25u);
    EXPECT_TRUE(session->l2_connected);
    EXPECT_EQ(session->l2_symbol, "STRASSE");
  }
  EXPECT_FALSE(fakes.client(0)->ended());
  EXPECT_EQ(fakes.starts().size(), 1u);
}

TEST_F(SessionConnectTest, TheDepthIsAtLeastTenUnboundedAndSaturatesAsRows) {
  configure("ibkr", "quic-tunnel");
  struct Case {
    std::uint64_t given;
    std::uint64_t stored;
    std::string rows;
  };
  const std::uint64_t huge = (std::uint64_t{1} << 32) + 5;  // wraps to 5 when cut to 32 bits
  for (const auto& c :
       {Case{0, 10, "10"}, Case{9, 10, "10"}, Case{10, 10, "10"}, Case{11, 11, "11"}, Case{50, 50, "50"},
        Case{huge, huge, std::to_string(std::numeric_limits<std::uint32_t>::max())}}) {
    SCOPED_TRACE(c.given);
    ASSERT_EQ(testing::error_of(call("connect_l2", {{"symbol", "AAPL"}, {"depth", c.given}})), kOk);
    EXPECT_EQ(values()->l2_depth, c.stored);
    EXPECT_EQ(fakes.starts().back(), "ibkr AAPL 127.0.0.1:40123 rows=" + c.rows + " l2");
  }
  // Level 1 neither reads nor changes the depth.
  ASSERT_EQ(testing::error_of(call("connect_l1", {{"symbol", "AAPL"}})), kOk);
  EXPECT_EQ(values()->l2_depth, huge);
  EXPECT_EQ(fakes.starts().back(), "ibkr AAPL 127.0.0.1:40123 rows=10 l1");
  EXPECT_EQ(testing::error_of(call("connect_l2", {{"symbol", "AAPL"}, {"depth", -1}})).find("invalid args"), 0u);
}

TEST_F(SessionConnectTest, EachSourceFailsWithItsOwnTextAndLeavesTheNewSymbolDisconnected) {
  struct Case {
    const char* name;
    const char* command;
    std::string protocol;
    std::optional<std::string> key;
    std::string host;
    std::optional<std::string> tunnel_error;
    std::optional<std::string> ibkr_error;
    std::optional<std::string> client_error;
    std::string answer;
  };
  for (const auto& c : {
           Case{"no key",
                "connect_l2",
                "quic-tunnel",
                std::nullopt,
                "gw.example",
                {},
                {},
                {},
                "API key is required for quic-tunnel mode"},
           Case{"empty key",
                "connect_l1",
                "quic-tunnel",
                "",
                "gw.example",
                {},
                {},
                {},
                "API key is required for quic-tunnel mode"},
           Case{"neither key nor host",
                "connect_l2",
                "quic-tunnel",
                std::nullopt,
                "",
                {},
                {},
                {},
                "API key is required for quic-tunnel mode"},
           Case{"no host",
                "connect_l2",
                "quic-tunnel",
                "k",
                "",
                {},
                {},
                {},
                "Tunnel IBKR Host is required for quic-tunnel mode"},
           Case{"tunnel refused",
                "connect_l2",
                "quic-tunnel",
                "k",
                "gw.example",
                "auth refused",
                {},
                {},
                "Failed to start tunnel: auth refused"},
           Case{"gateway refused",
                "connect_l2",
                "quic-tunnel",
                "k",
                "gw.example",
                {},
                "early eof",
                {},
                "IBKR connect via tunnel failed: early eof"},
           Case{"gateway refused, level 1",
                "connect_l1",
                "quic-tunnel",
                "k",
                "gw.example",
                {},
                "early eof",
                {},
                "IBKR L1 connect via tunnel failed: early eof"},
           Case{"client not built",
                "connect_l2",
                "quic",
                "k",
                "",
                {},
                {},
                "QUIC market-data client is not available",
                "QUIC market-data client is not available"},
       }) {
    SCOPED_TRACE(c.name);
    testing::FakeSources fresh;
    fresh.use_runtime(rt);
    fresh.set_api_key(c.key);
    if (c.tunnel_error) fresh.fail_tunnel(*c.tunnel_error);
    if (c.ibkr_error) fresh.fail_ibkr(*c.ibkr_error);
    if (c.client_error) fresh.fail_clients(*c.client_error);
    Dispatcher own(rt);
    own.manage(state);
    own.manage<core::EventSink>(sink);
    ASSERT_TRUE(register_group(own, register_market_depth_commands, fresh.sources()));
    configure("ibkr", c.protocol);
    state->config.try_lock().value()->l2.tunnel_ibkr_host = c.host;
    values()->l2_symbol = "OLD";
    sink->clear();

    EXPECT_EQ(testing::error_of(testing::call_command(own, c.command, {{"symbol", "msft"}, {"depth", 10}})), c.answer);
    // Whatever ran before is gone, and nothing runs for the new symbol.
    EXPECT_EQ(event_lines("l2-connection-status", true),
              (std::vector<std::string>{
                  connecting("MSFT"),
                  R"(l2-connection-status {"connected":false,"level":null,"protocol":null,"symbol":"MSFT"})"}));
    auto session = values();
    EXPECT_EQ(session->l2_symbol, "MSFT");
    EXPECT_EQ(session->order_book.symbol, "MSFT");
    EXPECT_FALSE(session->l2_connected);
    // The stop signal stays for the next teardown, which ends a tunnel left running.
    EXPECT_TRUE(session->l2_shutdown_tx.has_value());
    EXPECT_FALSE(session->depth_task.has_value());
    EXPECT_EQ(session->ibkr_depth_client, nullptr);
  }
}

// Every address a source is given is shown in the log (the connect's line, the client's and the tunnel's), and a
// control character in one would forge lines there; the client would refuse it quietly on every attempt. The
// connect refuses it at once, naming the setting, and neither starts the source nor logs the address.
TEST_F(SessionConnectTest, AnAddressHoldingAControlCharacterIsRefusedNamingItsSetting) {
  struct Address {
    const char* protocol;
    const char* setting;  // as the answer names it
    std::string core::L2Config::*member;
  };
  const Address addresses[] = {
      {"quic", "The market-data QUIC URL (l2.quic_url)", &core::L2Config::quic_url},
      {"quic-tunnel", "The tunnel's QUIC URL (l2.tunnel_quic_url)", &core::L2Config::tunnel_quic_url},
      {"quic-tunnel", "The tunnel's IBKR host (l2.tunnel_ibkr_host)", &core::L2Config::tunnel_ibkr_host},
      {"ws", "The market-data websocket URL (l2.remote)", &core::L2Config::remote},
  };
  struct Character {
    std::string inserted;
    const char* told;
  };
  const Character characters[] = {
      {"\r\nINFO forged", "a carriage return (0x0D)"},
      {"\nINFO forged", "a line feed (0x0A)"},
      {std::string("\0forged", 7), "a NUL (0x00)"},
      {"\x1b[2Kforged", "a control character (0x1B)"},
      {"\x7f"
       "forged",
       "a DEL (0x7F)"},
  };
  for (const Address& a : addresses) {
    for (const Character& c : characters) {
      SCOPED_TRACE(std::string(a.setting) + ", " + c.told);
      testkit::CapturedLog log("orvane2::l2_cmds", 256);
      configure("ibkr", a.protocol);
      std::string position;
      {
        auto config = state->config.try_lock().value();
        std::string& address = config->l2.*a.member;
        position = std::to_string(address.size() + 1);
        address += c.inserted;
      }
      const auto before = fakes.starts().size();
      sink->clear();

      EXPECT_EQ(testing::error_of(call("connect_l2", {{"symbol", "AAPL"}, {"depth", 10}})),
                std::string(a.setting) + " holds " + c.told + " at position " + position + "; nothing was sent");
      EXPECT_EQ(fakes.starts().size(), before) << "the source was started";
      EXPECT_EQ(log.text().find("forged"), std::string::npos) << log.text();
      EXPECT_EQ(event_lines("l2-connection-status", true),
                (std::vector<std::string>{
                    connecting("AAPL"),
                    R"(l2-connection-status {"connected":false,"level":null,"protocol":null,"symbol":"AAPL"})"}));
      EXPECT_FALSE(values()->l2_connected);
    }
  }
}

TEST_F(SessionConnectTest, TheBuildsQuicSourceIsTheRealClientAgainstTheService) {
  auto ca = testkit::trusted_test_ca(env_);
  ASSERT_TRUE(ca) << ca.error();
  auto service = testkit::FakeMarketDataService::start(
      rt, *ca,
      {testkit::FakeConnectionScript{.frames = {testkit::FakeFrame::depth(0, "bid", 10.5, 200),
                                                testkit::FakeFrame::depth(0, "ask", 10.75, 300)}}});
  ASSERT_TRUE(service) << service.error();
  Dispatcher own(rt);
  own.manage(state);
  own.manage<core::EventSink>(sink);
  // Only the key is faked: every source is this build's own.
  ASSERT_TRUE(register_group(own, register_market_depth_commands,
                             MarketDataSources{.load_api_key = [] { return std::optional<std::string>("k"); }}));
  configure("ibkr", "quic");
  state->config.try_lock().value()->l2.quic_url = service->url();

  ASSERT_EQ(testing::error_of(testing::call_command(own, "connect_l2", {{"symbol", "AAPL"}, {"depth", 10}})), kOk);
  ASSERT_TRUE(testkit::eventually([&] {
    auto last = sink->last("depth-update");
    if (!last) return false;
    const auto payload = nlohmann::json::parse(last->payload);
    return payload["bids"].size() == 1 && payload["asks"].size() == 1;
  })) << (sink->last("depth-update") ? sink->last("depth-update")->payload : "no depth-update");
  ASSERT_FALSE(service->lines(0).empty());
  EXPECT_EQ(service->lines(0).front(), R"({"action":"auth","api_key":"k"})");
  EXPECT_EQ(testing::error_of(testing::call_command(own, "disconnect_l2")), kOk);
}

TEST_F(SessionConnectTest, AQuicSessionForwardsItsRecordsAndALevelOneOneDropsDepth) {
  configure("ibkr", "quic");
  ASSERT_EQ(testing::error_of(call("connect_l2", {{"symbol", "AAPL"}, {"depth", 10}})), kOk);
  auto client = fakes.client(0);
  ASSERT_TRUE(client->with_channels([](depthscope::ClientChannels& ch) {
    EXPECT_TRUE(ch.depth_tx.try_send(testing::bid(0, 10.0, 100)));
    EXPECT_TRUE(ch.trade_tx.try_send(depthscope::TradeTick{"09:30:00", 10.0, 5, "NSDQ"}));
  }));
  ASSERT_TRUE(testkit::eventually([&] { return sink->count("depth-update") > 0 && sink->count("trades-batch") > 0; }));
  EXPECT_EQ(nlohmann::json::parse(sink->last("depth-update")->payload)["bids"].size(), 1u);

  ASSERT_EQ(testing::error_of(call("connect_l1", {{"symbol", "MSFT"}})), kOk);
  // The first connect's client ended with its session.
  EXPECT_TRUE(testkit::eventually([&] { return client->ended(); }));
  auto l1 = fakes.client(1);
  EXPECT_EQ(l1->line, "quic quic://md.example:4433 MSFT key=k-123 luld=1 l1=1");
  ASSERT_TRUE(l1->with_channels([](depthscope::ClientChannels& ch) {
    // Nobody takes level-1 depth or sends the client commands.
    EXPECT_FALSE(ch.depth_tx.try_send(testing::bid(0, 10.0, 100)));
    EXPECT_FALSE(ch.command_rx.try_recv().has_value());
    EXPECT_TRUE(ch.trade_tx.try_send(depthscope::TradeTick{"09:30:01", 11.0, 7, ""}));
  }));
  auto session = values();
  EXPECT_FALSE(session->depth_task.has_value());
  EXPECT_FALSE(session->depth_command_tx.has_value());
}

// The service starts every connection at its own depth: a level-2 client's first command is the session's
// depth, unless that is the service's own.
TEST_F(SessionConnectTest, ALevelTwoClientIsHandedTheSessionsDepthFirst) {
  struct Case {
    std::string protocol;
    std::uint64_t depth;
    std::vector<depthscope::DepthCommand> commands;
  };
  for (const auto& c : {Case{"quic", 20, {{20}}}, Case{"ws", 30, {{30}}}, Case{"quic", 10, {}}, Case{"ws", 9, {}}}) {
    SCOPED_TRACE(c.protocol + " at " + std::to_string(c.depth));
    configure("ibkr", c.protocol);
    const auto before = fakes.starts().size();
    ASSERT_EQ(testing::error_of(call("connect_l2", {{"symbol", "AAPL"}, {"depth", c.depth}})), kOk);
    auto client = fakes.client(before);
    ASSERT_TRUE(client);
    std::vector<depthscope::DepthCommand> commands;
    ASSERT_TRUE(client->with_channels([&](depthscope::ClientChannels& ch) {
      while (auto command = ch.command_rx.try_recv()) commands.push_back(*command);
    }));
    EXPECT_EQ(commands, c.commands);
  }
}

TEST_F(SessionConnectTest, ATunnelSessionHasNoDepthStatusAndNoBands) {
  configure("ibkr", "quic-tunnel");
  ASSERT_EQ(testing::error_of(call("connect_l2", {{"symbol", "AAPL"}, {"depth", 10}})), kOk);
  EXPECT_TRUE(event_seen(R"(luld-connection-status {"connected":false})"));
  ASSERT_TRUE(testkit::eventually([&] { return values()->status_task->is_finished(); }));
  auto feed = fakes.feed(0);
  ASSERT_TRUE(feed->depth_tx.try_send(testing::ask(0, 10.5, 300)));
  ASSERT_TRUE(testkit::eventually([&] { return sink->count("depth-update") > 0; }));
  EXPECT_EQ(nlohmann::json::parse(sink->last("depth-update")->payload)["asks"].size(), 1u);
}

// The broker, where it streams depth and prints, is then the source: the page is told so, and it is asked for
// the symbol's depth and time and sales. One that streams none leaves the page with the failure.
TEST_F(SessionConnectTest, ConnectSymbolFallsBackToTheBrokerWhenTheServiceFails) {
  struct Case {
    const char* name;
    bool streams;
    std::vector<std::string> told;
    std::vector<testkit::FakeBroker::Call> calls;
  };
  const std::string failed = R"(l2-connection-status {"connected":false,"level":null,"protocol":null,"symbol":"TSLA"})";
  for (const auto& c : {
           Case{"a broker with depth and prints",
                true,
                {connecting("TSLA"), failed,
                 R"(l2-connection-status {"connected":true,"symbol":"TSLA","protocol":"broker","level":"l2"})"},
                {{Op::SubscribeDepth, {"[TSLA]", "[]"}},
                 {Op::SubscribeTimeAndSales, {"[TSLA]", "[]"}},
                 {Op::SubscribeQuotes, {"[TSLA]"}}}},
           Case{"a broker without them", false, {connecting("TSLA"), failed}, {{Op::SubscribeQuotes, {"[TSLA]"}}}},
       }) {
    SCOPED_TRACE(c.name);
    (void)call("disconnect_l2");
    sink->clear();
    broker = std::make_shared<testkit::FakeBroker>();
    broker->set_streams_market_data(c.streams);
    connect_broker();
    configure("ibkr", "quic");
    {
      auto session = values();
      session->l2_symbol.reset();
      session->l2_depth = 4;
      session->l2_vwap = 10.0;
      session->l2_total_volume = 500.0;
    }
    fakes.fail_clients("service unreachable");
    EXPECT_EQ(testing::error_of(call("connect_symbol", {{"symbol", " tsla "}})), kOk);
    // The broker's subscriptions run beside the answer.
    EXPECT_TRUE(testkit::eventually([&] { return event_lines("l2-connection-status", true) == c.told; }))
        << ::testing::PrintToString(event_lines("l2-connection-status", true));
    EXPECT_TRUE(testkit::eventually([&] { return broker->calls() == c.calls; }));
    {
      auto session = values();
      EXPECT_EQ(session->l2_symbol, "TSLA");
      EXPECT_FALSE(session->l2_connected);
      EXPECT_FALSE(session->torn_down);
      EXPECT_EQ(session->l2_depth, 10u);
      EXPECT_EQ(session->l2_vwap, 0.0);
      EXPECT_EQ(session->l2_total_volume, 0.0);
    }
  }
}

// A session torn down for a reconnect is told gone at once, while its successor's source is still starting (a
// tunnel that does not answer holds it for seconds): the page must not show the old book as live meanwhile.
TEST_F(SessionConnectTest, ASessionTornDownForAReconnectIsToldGoneBeforeTheReconnectStarts) {
  struct Case {
    const char* name;
    const char* command;
    nlohmann::json args;
    std::string symbol;
  };
  for (const auto& c : {
           Case{"a depth change", "set_l2_depth", {{"depth", 20}}, "AAPL"},
           Case{"another symbol", "connect_l2", {{"symbol", "MSFT"}, {"depth", 10}}, "MSFT"},
       }) {
    SCOPED_TRACE(c.name);
    configure("ibkr", "quic-tunnel");
    ASSERT_EQ(testing::error_of(call("connect_l2", {{"symbol", "AAPL"}, {"depth", 10}})), kOk);
    const auto started = fakes.tunnel_starts();
    sink->clear();
    auto gate = fakes.gate_tunnel();
    auto reconnect = start_call(c.command, c.args);
    ASSERT_TRUE(testkit::eventually([&] { return fakes.tunnel_starts() == started + 1; }));
    EXPECT_EQ(event_lines("l2-connection-status", true), std::vector<std::string>{connecting(c.symbol)});
    EXPECT_FALSE(values()->l2_connected);
    gate->set_value();
    EXPECT_EQ(answered(reconnect), kOk);
    EXPECT_EQ(
        event_lines("l2-connection-status", true),
        (std::vector<std::string>{connecting(c.symbol), R"(l2-connection-status {"connected":true,"symbol":")" +
                                                            c.symbol + R"(","protocol":"quic-tunnel","level":"l2"})"}));
    (void)call("disconnect_l2");
  }
}

TEST_F(SessionConnectTest, ConnectSymbolSubscribesQuotesAfterAWorkingConnect) {
  connect_broker();
  configure("broker", "quic");
  EXPECT_EQ(testing::error_of(call("connect_symbol", {{"symbol", "tsla"}})), kOk);
  const std::vector<std::string> told{
      connecting("TSLA"),
      R"(l2-connection-status {"connected":true,"symbol":"TSLA","protocol":"broker","level":"l2"})"};
  EXPECT_TRUE(testkit::eventually([&] { return event_lines("l2-connection-status", true) == told; }));
  // The broker feed asks for the quotes with its depth; the symbol box asks for them only at another source.
  const std::vector<testkit::FakeBroker::Call> feed{{Op::SubscribeDepth, {"[TSLA]", "[]"}},
                                                    {Op::SubscribeTimeAndSales, {"[TSLA]", "[]"}},
                                                    {Op::SubscribeQuotes, {"[TSLA]"}}};
  EXPECT_EQ(broker->calls(), feed);
  configure("ibkr", "quic");
  EXPECT_EQ(testing::error_of(call("connect_symbol", {{"symbol", "msft"}})), kOk);
  EXPECT_TRUE(testkit::eventually([&] { return broker->calls().size() == 6; })) << broker->calls().size();
  EXPECT_EQ(broker->calls().back(), (testkit::FakeBroker::Call{Op::SubscribeQuotes, {"[MSFT]"}}));
}

// The symbol's quotes will not come: the status line says so, whichever source the level-2 connect took. The
// answer does not wait for the broker.
TEST_F(SessionConnectTest, ConnectSymbolTellsAQuoteSubscriptionTheBrokerRefused) {
  connect_broker();
  broker->fail(Op::SubscribeQuotes, core::CoreError::http("Quote subscription failed: HTTP 503"));
  const std::vector<std::string> told{R"(depth-status "TSLA: HTTP error: Quote subscription failed: HTTP 503")"};
  for (const bool service_fails : {false, true}) {
    SCOPED_TRACE(service_fails ? "the broker's feed stands in" : "the service's session");
    sink->clear();
    configure("ibkr", "quic");
    if (service_fails) fakes.fail_clients("service unreachable");
    EXPECT_EQ(testing::error_of(call("connect_symbol", {{"symbol", "tsla"}})), kOk);
    EXPECT_TRUE(testkit::eventually([&] { return event_lines("depth-status") == told; }))
        << ::testing::PrintToString(event_lines("depth-status"));
    EXPECT_EQ(values()->l2_symbol, "TSLA");
  }
}

// The broker feed's depth, time and sales or quotes that the broker refused would leave the ladder or the prints
// empty without a word: the page's status line names them, and the session still runs.
TEST_F(SessionConnectTest, TheBrokerFeedTellsThePageWhichSubscriptionsTheBrokerRefused) {
  connect_broker();
  configure("broker", "quic");
  broker->fail(Op::SubscribeDepth, core::CoreError::http("Depth subscription failed: HTTP 503"));
  broker->fail(Op::SubscribeTimeAndSales, core::CoreError::http("Time and sales subscription failed: HTTP 503"));
  EXPECT_EQ(testing::error_of(call("connect_l2", {{"symbol", "aapl"}, {"depth", 10}})), kOk);
  const std::vector<std::string> told{R"(depth-status "AAPL: HTTP error: Depth subscription failed: HTTP 503; )"
                                      R"(HTTP error: Time and sales subscription failed: HTTP 503")"};
  EXPECT_TRUE(testkit::eventually([&] { return event_lines("depth-status") == told; }));
  // Without its depth the feed is not live, though the session runs.
  EXPECT_EQ(event_lines("l2-connection-status", true),
            (std::vector<std::string>{
                connecting("AAPL"),
                R"(l2-connection-status {"connected":false,"symbol":"AAPL","protocol":"broker","level":"l2"})"}));
  EXPECT_TRUE(values()->l2_connected);
}

// The broker feed's subscription at a new connection of the broker can take long (a REST call to a stalled
// server). A connection that goes while it runs is never told as connected, and the connection after it is
// subscribed and then told, whether it came while the call ran or after.
TEST_F(SessionConnectTest, EachNewBrokerConnectionIsSubscribedBeforeThePageHearsOfIt) {
  const std::string connected =
      R"(l2-connection-status {"connected":true,"symbol":"AAPL","protocol":"broker","level":"l2"})";
  const std::string disconnected =
      R"(l2-connection-status {"connected":false,"symbol":"AAPL","protocol":"broker","level":"l2"})";
  const std::vector<testkit::FakeBroker::Call> subscribed{{Op::SubscribeDepth, {"[AAPL]", "[]"}},
                                                          {Op::SubscribeTimeAndSales, {"[AAPL]", "[]"}},
                                                          {Op::SubscribeQuotes, {"[AAPL]"}}};
  // What a broker was asked to start sending: the teardown of the case before may also stop at the broker.
  const auto subscriptions = [](const testkit::FakeBroker& b) {
    auto calls = b.calls();
    std::erase_if(calls, [](const auto& call) { return call.args.at(0) != "[AAPL]"; });
    return calls;
  };
  struct Case {
    const char* name;
    bool next_during_call;  // the trader's new connection comes while the slow call still runs
  };
  for (const Case c : {Case{"the next connection comes while the call runs", true},
                       Case{"the next connection comes after the call", false}}) {
    SCOPED_TRACE(c.name);
    sink->clear();
    BrokerLink& link = state->broker;
    // A connect of the broker link as connect_broker makes one, and its stream loop's stop.
    const auto connect = [&](std::shared_ptr<testkit::FakeBroker> b) {
      (void)link.begin_connection();
      link.store_broker(std::move(b));
      StreamLoopStop loop;
      link.mark_connected(loop);
      return loop;
    };
    const auto disconnect_and_connect = [&](const std::shared_ptr<testkit::FakeBroker>& gone,
                                            std::shared_ptr<testkit::FakeBroker> next) {
      link.request_stop();
      gone->disconnect();
      link.mark_disconnected();
      link.drop_broker();
      return connect(std::move(next));
    };
    auto b1 = std::make_shared<testkit::FakeBroker>();
    auto b2 = std::make_shared<testkit::FakeBroker>();
    auto b3 = std::make_shared<testkit::FakeBroker>();
    configure("broker", "quic");
    const StreamLoopStop loop1 = connect(b1);
    ASSERT_EQ(testing::error_of(call("connect_l2", {{"symbol", "AAPL"}, {"depth", 10}})), kOk);
    EXPECT_TRUE(testkit::eventually([&] { return subscriptions(*b1) == subscribed; }));
    const auto told = [&] { return event_lines("l2-connection-status"); };
    ASSERT_TRUE(testkit::eventually([&] { return told() == std::vector<std::string>{connected}; }));

    ASSERT_TRUE(link.lose_connection(loop1));
    ASSERT_TRUE(testkit::eventually([&] {
      return told() == std::vector<std::string>{connected, disconnected};
    })) << ::testing::PrintToString(told());

    const HeldDepthSubscriptions held2(*b2), held3(*b3);
    const StreamLoopStop loop2 = connect(b2);
    ASSERT_TRUE(testkit::eventually([&] { return b2->count(Op::SubscribeDepth) == 1; }));
    ASSERT_TRUE(link.lose_connection(loop2));
    if (c.next_during_call) (void)disconnect_and_connect(b2, b3);
    b2->release(Op::SubscribeDepth);
    if (!c.next_during_call) {
      ASSERT_TRUE(testkit::eventually([&] { return b2->count(Op::SubscribeQuotes) == 1; }));
      (void)disconnect_and_connect(b2, b3);
    }

    // The third connection's subscription is under way: until it is done, the page has heard of none since
    // the loss, though a connection has been there all along.
    ASSERT_TRUE(testkit::eventually([&] { return b3->count(Op::SubscribeDepth) == 1; }));
    EXPECT_EQ(told(), (std::vector<std::string>{connected, disconnected}))
        << "the page was told connected once the second connection's subscription ended, though the third had "
           "taken its place and was not yet subscribed";
    b3->release(Op::SubscribeDepth);

    EXPECT_TRUE(testkit::eventually([&] { return subscriptions(*b3) == subscribed; }))
        << b3->count(Op::SubscribeDepth) << " depth subscriptions at the third connection";
    EXPECT_TRUE(testkit::eventually([&] { return told().size() >= 3 && told().back() == connected; }));
    // The teardown's own word comes after all the report has told.
    ASSERT_EQ(testing::error_of(call("disconnect_l2")), kOk);
    EXPECT_EQ(told(), (std::vector<std::string>{
                          connected, disconnected, connected,
                          R"(l2-connection-status {"connected":false,"symbol":"AAPL","protocol":null})"}));
  }
}

// The same at the session's start: a broker lost while the start subscribes it has not been told as connected,
// and its next connection is subscribed and then told, whether it came while the start subscribed or after.
TEST_F(SessionConnectTest, ABrokerLostWhileTheStartSubscribesItIsNotToldAsConnected) {
  const std::string connected =
      R"(l2-connection-status {"connected":true,"symbol":"AAPL","protocol":"broker","level":"l2"})";
  const std::string disconnected =
      R"(l2-connection-status {"connected":false,"symbol":"AAPL","protocol":"broker","level":"l2"})";
  BrokerLink& link = state->broker;
  const auto connect = [&](std::shared_ptr<testkit::FakeBroker> b) {
    (void)link.begin_connection();
    link.store_broker(std::move(b));
    StreamLoopStop loop;
    link.mark_connected(loop);
    return loop;
  };
  struct Case {
    const char* name;
    bool next_during_start;  // the broker's next connection comes while the start's subscription still runs
  };
  for (const Case c : {Case{"the next connection comes after the start", false},
                       Case{"the next connection comes while the start subscribes", true}}) {
    SCOPED_TRACE(c.name);
    sink->clear();
    configure("broker", "quic");
    // As at the first session: the start's teardown has no symbol to stop at the broker, so the one call held
    // is the start's own subscription.
    values()->l2_symbol.reset();
    auto lost = std::make_shared<testkit::FakeBroker>();
    auto next = std::make_shared<testkit::FakeBroker>();
    const HeldDepthSubscriptions held_lost(*lost), held_next(*next);
    const StreamLoopStop first = connect(lost);
    auto answer = start_call("connect_l2", {{"symbol", "AAPL"}, {"depth", 10}});
    ASSERT_TRUE(testkit::eventually([&] { return lost->count(Op::SubscribeDepth) == 1; }));
    ASSERT_TRUE(link.lose_connection(first));
    if (c.next_during_start) (void)connect(next);
    lost->release(Op::SubscribeDepth);
    ASSERT_EQ(answered(answer), kOk);
    if (!c.next_during_start) (void)connect(next);

    // The next connection's subscription is under way: until it is done, the page has heard only that the
    // start found no connection.
    ASSERT_TRUE(testkit::eventually([&] { return next->count(Op::SubscribeDepth) == 1; }));
    EXPECT_EQ(event_lines("l2-connection-status", true), (std::vector<std::string>{connecting("AAPL"), disconnected}))
        << "the start told the page connected, though the connection it subscribed was lost and the one that took "
           "its place was not yet subscribed";
    next->release(Op::SubscribeDepth);
    EXPECT_TRUE(testkit::eventually([&] { return next->count(Op::SubscribeQuotes) == 1; }));
    EXPECT_TRUE(testkit::eventually([&] {
      const auto told = event_lines("l2-connection-status", true);
      return !told.empty() && told.back() == connected;
    }));
    ASSERT_EQ(testing::error_of(call("disconnect_l2")), kOk);
    EXPECT_EQ(
        event_lines("l2-connection-status", true),
        (std::vector<std::string>{connecting("AAPL"), disconnected, connected,
                                  R"(l2-connection-status {"connected":false,"symbol":"AAPL","protocol":null})"}));
  }
}

// A disconnect that comes while a connect waits for its tunnel ends the session that connect starts: nothing
// of it is left running, and "disconnected" is the page's last word.
TEST_F(SessionConnectTest, ADisconnectDuringAConnectEndsTheSessionItStarts) {
  configure("ibkr", "quic-tunnel");
  auto gate = fakes.gate_tunnel();
  auto connect = start_call("connect_l2", {{"symbol", "AAPL"}, {"depth", 10}});
  ASSERT_TRUE(testkit::eventually([&] { return fakes.tunnel_starts() == 1; }));
  auto disconnect = start_call("disconnect_l2");
  gate->set_value();
  EXPECT_EQ(answered(connect), kOk);
  EXPECT_EQ(answered(disconnect), kOk);
  EXPECT_EQ(event_lines("l2-connection-status", true),
            (std::vector<std::string>{
                connecting("AAPL"),
                R"(l2-connection-status {"connected":true,"symbol":"AAPL","protocol":"quic-tunnel","level":"l2"})",
                R"(l2-connection-status {"connected":false,"symbol":"AAPL","protocol":null})"}));
  testing::expect_nothing_running(*values());
}

}  // namespace
}  // namespace orvane::app
