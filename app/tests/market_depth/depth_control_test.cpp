// The depth commands: what set_l2_depth stores, saves and sends on each source, that its wait for a busy
// client never holds up the teardown, and what each toggle does to each source's feed.
#include "app/market_depth/depth_control.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "market_depth/forwarder_fixture.hpp"
#include "market_depth/source_fakes.hpp"
#include "testkit/captured_log.hpp"

namespace orvane::app {
namespace {

using Op = testkit::FakeBroker::Op;
using Calls = std::vector<testkit::FakeBroker::Call>;

class DepthControlTest : public testing::SessionCommandsTest {
 protected:
  std::string set_depth(std::uint64_t depth) { return testing::error_of(call("set_l2_depth", {{"depth", depth}})); }
  void connect(std::string source, std::string protocol) {
    configure(std::move(source), std::move(protocol));
    ASSERT_EQ(testing::error_of(call("connect_l2", {{"symbol", "AAPL"}, {"depth", 10}})), kOk);
  }
  std::size_t depth_rows(const std::string& side) {
    return nlohmann::json::parse(sink->last("depth-update")->payload)[side].size();
  }
};

TEST_F(DepthControlTest, TheDepthIsKeptBetweenTenAndThirtyAndSaved) {
  struct Case {
    std::uint64_t given;
    std::string answer;
    std::uint64_t stored;
  };
  for (const auto& c : {Case{31, "Maximum depth is 30 levels", 12}, Case{30, kOk, 30}, Case{0, kOk, 10},
                        Case{5, kOk, 10}, Case{10, kOk, 10}, Case{15, kOk, 15}, Case{12, kOk, 12}}) {
    SCOPED_TRACE(c.given);
    values()->l2_depth = 12;
    state->config.try_lock().value()->l2.depth = 12;
    sink->clear();
    // No session: nothing to send to or reconnect.
    EXPECT_EQ(set_depth(c.given), c.answer);
    EXPECT_EQ(values()->l2_depth, c.stored);
    EXPECT_EQ(state->config.try_lock().value()->l2.depth, c.stored);
    if (c.answer == kOk) {
      ASSERT_TRUE(saved_config());
      EXPECT_EQ(saved_config()->l2.depth, c.stored);
      EXPECT_TRUE(event_lines("depth-status").empty());
    } else {
      EXPECT_EQ(event_lines("depth-status"),
                (std::vector<std::string>{R"(depth-status "Maximum depth is 30 levels")"}));
    }
  }
  EXPECT_TRUE(fakes.starts().empty());
}

TEST_F(DepthControlTest, AClientGetsADepthCommandAndTheOtherSourcesReconnect) {
  connect("ibkr", "quic");
  sink->clear();
  ASSERT_EQ(set_depth(20), kOk);
  std::vector<depthscope::DepthCommand> commands;
  fakes.client(0)->with_channels([&](depthscope::ClientChannels& ch) {
    while (auto c = ch.command_rx.try_recv()) commands.push_back(*c);
    for (int row = 0; row < 25; ++row) {
      EXPECT_TRUE(ch.depth_tx.try_send(testing::bid(row, 100.0 - row, 10)));
    }
  });
  EXPECT_EQ(commands, (std::vector<depthscope::DepthCommand>{{20}}));
  EXPECT_EQ(fakes.starts().size(), 1u);
  ASSERT_TRUE(testkit::eventually([&] { return sink->count("depth-update") > 0 && depth_rows("bids") == 20; }));
  EXPECT_EQ(saved_config()->l2.depth, 20u);

  // The tunnel session has no command channel: it starts again with the new depth as rows.
  connect("ibkr", "quic-tunnel");
  ASSERT_EQ(set_depth(25), kOk);
  EXPECT_EQ(fakes.starts().back(), "ibkr AAPL 127.0.0.1:40123 rows=25 l2");
  EXPECT_TRUE(values()->l2_connected);

  // So does the broker feed, whose subscription the reconnect renews.
  connect_broker();
  connect("broker", "quic");
  // The broker's calls run beside the commands, in the order they were asked for.
  ASSERT_TRUE(testkit::eventually([&] { return broker->count(Op::SubscribeQuotes) == 1; }));
  const auto before = broker->calls().size();
  ASSERT_EQ(set_depth(30), kOk);
  const Calls renewed{{Op::SubscribeDepth, {"[]", "[AAPL]"}},
                      {Op::SubscribeTimeAndSales, {"[]", "[AAPL]"}},
                      {Op::SubscribeDepth, {"[AAPL]", "[]"}},
                      {Op::SubscribeTimeAndSales, {"[AAPL]", "[]"}},
                      {Op::SubscribeQuotes, {"[AAPL]"}}};
  const auto since = [&] {
    auto calls = broker->calls();
    return Calls(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end());
  };
  EXPECT_TRUE(testkit::eventually([&] { return since() == renewed; })) << since().size();

  // A failed reconnect is the answer; the depth stays stored and saved.
  configure("ibkr", "quic");
  fakes.fail_clients("service unreachable");
  values()->l2_connected = true;
  EXPECT_EQ(set_depth(11), "service unreachable");
  EXPECT_EQ(saved_config()->l2.depth, 11u);
}

// A depth change on the tunnel tears its session down and connects again. When that connect fails, the page must
// not go on showing the old session's dot, count and book as live: it hears that the symbol has no connection,
// after the last depth-update of the old book, and the failure stays the answer.
TEST_F(DepthControlTest, ADepthChangeWhoseReconnectFailsTellsThePageTheSessionIsGone) {
  struct Case {
    const char* name;
    std::optional<std::string> tunnel_error;
    std::optional<std::string> ibkr_error;
    std::string answer;
  };
  for (const auto& c : {Case{"the tunnel does not start", "Tunnel QUIC connect timed out after 10s", std::nullopt,
                             "Failed to start tunnel: Tunnel QUIC connect timed out after 10s"},
                        Case{"the gateway does not answer", std::nullopt, "Handshake timed out",
                             "IBKR connect via tunnel failed: Handshake timed out"}}) {
    SCOPED_TRACE(c.name);
    testing::FakeSources fresh;
    fresh.use_runtime(rt);
    Dispatcher own(rt);
    own.manage(state);
    own.manage<core::EventSink>(sink);
    ASSERT_TRUE(register_group(own, register_market_depth_commands, fresh.sources()));
    configure("ibkr", "quic-tunnel");
    sink->clear();
    ASSERT_EQ(testing::error_of(testing::call_command(own, "connect_l2", {{"symbol", "AAPL"}, {"depth", 10}})), kOk);
    ASSERT_TRUE(fresh.feed(0)->depth_tx.try_send(testing::bid(0, 190.18, 100)));
    ASSERT_TRUE(testkit::eventually([&] { return sink->count("depth-update") > 0; }));

    if (c.tunnel_error) fresh.fail_tunnel(*c.tunnel_error);
    if (c.ibkr_error) fresh.fail_ibkr(*c.ibkr_error);
    EXPECT_EQ(testing::error_of(testing::call_command(own, "set_l2_depth", {{"depth", 20}})), c.answer);
    const auto lines = event_lines();
    const std::string gone = R"(l2-connection-status {"connected":false,"level":null,"protocol":null,"symbol":"AAPL"})";
    const auto told = std::find(lines.begin(), lines.end(), gone);
    ASSERT_TRUE(told != lines.end()) << "the page was not told that the session torn down for the depth change is "
                                        "gone; it heard: "
                                     << ::testing::PrintToString(lines);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), gone), 1);
    EXPECT_TRUE(std::none_of(told, lines.end(), [](const std::string& l) { return l.starts_with("depth-update"); }))
        << "a redraw of the old book followed the word that the session is gone";
    auto session = values();
    EXPECT_FALSE(session->l2_connected);
    EXPECT_TRUE(session->order_book.bids.empty());
    EXPECT_EQ(session->ibkr_depth_client, nullptr);
    EXPECT_EQ(session->l2_depth, 20u);
  }
}

// A source that has lost its connection while the session runs: the page, told so, shows no book. Neither a depth
// change nor records still queued redraw the book of the connection that went; the connection regained does.
TEST_F(DepthControlTest, NoRedrawReachesThePageWhileItIsToldTheSourceHasNoConnection) {
  connect("ibkr", "quic");
  auto client = fakes.client(0);
  ASSERT_TRUE(client->with_channels(
      [](depthscope::ClientChannels& ch) { ASSERT_TRUE(ch.depth_tx.try_send(testing::bid(0, 190.18, 100))); }));
  ASSERT_TRUE(testkit::eventually([&] { return sink->count("depth-update") > 0; }));
  sink->clear();

  ASSERT_TRUE(client->with_channels([](depthscope::ClientChannels& ch) { ch.connected->store(false); }));
  const std::string lost = R"(l2-connection-status {"connected":false,"symbol":"AAPL","protocol":"quic","level":"l2"})";
  ASSERT_TRUE(event_seen(lost));
  // What a redraw could be asked for while the page says "L2 unavailable": a depth change and a record that was
  // on its way. The depth forwarder looks at the change on each tick: two ticks seen to pass have decided.
  ASSERT_EQ(set_depth(20), kOk);
  ASSERT_TRUE(client->with_channels(
      [](depthscope::ClientChannels& ch) { ASSERT_TRUE(ch.depth_tx.try_send(testing::bid(1, 190.17, 100))); }));
  for (int tick = 0; tick < 2; ++tick) {
    state->market_depth.depth_changed.store(true);
    ASSERT_TRUE(testkit::eventually([&] { return !state->market_depth.depth_changed.load(); }));
  }
  EXPECT_EQ(event_lines(), std::vector<std::string>{lost})
      << "the book of the lost connection was drawn under the page's \"L2 unavailable\"";

  ASSERT_TRUE(client->with_channels([](depthscope::ClientChannels& ch) { ch.connected->store(true); }));
  ASSERT_TRUE(testkit::eventually([&] { return sink->count("depth-update") > 0; }));
  EXPECT_EQ(event_lines("l2-connection-status").back(),
            R"(l2-connection-status {"connected":true,"symbol":"AAPL","protocol":"quic","level":"l2"})");
  EXPECT_EQ(depth_rows("bids"), 2u);
}

// A client whose service is out of reach takes no commands. A depth change then waits for room in its full
// command channel; the disconnect must still end the session, and with it the wait.
TEST_F(DepthControlTest, ADepthChangeWaitingOnABusyClientDoesNotHoldUpTheTeardown) {
  testkit::CapturedLog log("orvane2::l2_cmds", 256);
  connect("ibkr", "quic");
  fakes.client(0)->with_channels([](depthscope::ClientChannels&) {});
  {
    auto session = values();
    for (std::size_t i = 0; i < depthscope::kCommandCapacity; ++i) {
      ASSERT_TRUE(session->depth_command_tx->try_send(depthscope::DepthCommand{11}));
    }
  }
  auto change = start_call("set_l2_depth", {{"depth", 20}});
  ASSERT_TRUE(testkit::eventually([&] { return values()->l2_depth == 20; }));
  EXPECT_EQ(testing::error_of(call("disconnect_l2")), kOk);
  // The teardown signals the client to stop; its task ends on its own thread a moment later.
  EXPECT_TRUE(testkit::eventually([&] { return fakes.client(0)->ended(); }));
  // The client's end closed the channel under the waiting send: logged, not an error.
  EXPECT_EQ(answered(change), kOk);
  EXPECT_TRUE(log.shows("info Failed to send depth command (not connected?): channel closed\n")) << log.text();
  EXPECT_EQ(saved_config()->l2.depth, 20u);
  EXPECT_EQ(fakes.starts().size(), 1u);
}

// Depth off on a QUIC or websocket client keeps its feed: a depth channel closed under the client would end
// its connection, trades and bands included, and start its reconnects.
TEST_F(DepthControlTest, DepthOffOnAClientKeepsItsFeedAndDepthCannotComeBack) {
  for (const char* protocol : {"quic", "ws"}) {
    SCOPED_TRACE(protocol);
    connect("ibkr", protocol);
    auto client = fakes.client(fakes.starts().size() - 1);
    client->with_channels(
        [](depthscope::ClientChannels& ch) { ASSERT_TRUE(ch.depth_tx.try_send(testing::bid(0, 10.0, 100))); });
    ASSERT_TRUE(testkit::eventually([&] { return sink->count("depth-update") > 0; }));
    sink->clear();

    ASSERT_EQ(testing::error_of(call("toggle_depth_off")), kOk);
    EXPECT_EQ(event_lines("depth-toggle"), (std::vector<std::string>{R"(depth-toggle {"level":"l1"})"}));
    ASSERT_TRUE(client->with_channels([](depthscope::ClientChannels& ch) {
      EXPECT_TRUE(ch.depth_tx.try_send(testing::bid(0, 10.1, 200)));
      EXPECT_TRUE(ch.trade_tx.try_send(depthscope::TradeTick{"09:30:00", 10.0, 5, "NSDQ"}));
    }));
    ASSERT_TRUE(testkit::eventually([&] { return sink->count("trades-batch") > 0; }));
    // The depth that keeps coming is taken and not drawn: the ladder shows the emptied book.
    ASSERT_TRUE(testkit::eventually([&] { return sink->count("depth-update") > 0; }));
    EXPECT_EQ(depth_rows("bids"), 0u);
    EXPECT_EQ(values()->order_book.update_count, 0u);
    EXPECT_TRUE(client->with_channels([](depthscope::ClientChannels& ch) { EXPECT_FALSE(ch.depth_tx.is_closed()); }));
    EXPECT_TRUE(values()->l2_connected);
    EXPECT_EQ(event_lines("l2-connection-status"), std::vector<std::string>{});

    EXPECT_EQ(testing::error_of(call("toggle_depth_on")), "No active IBKR connection — cannot re-subscribe depth");
    EXPECT_EQ(event_lines("depth-toggle").size(), 1u);
  }
}

TEST_F(DepthControlTest, TunnelDepthGoesOffAndComesBackOnANewSubscription) {
  connect("ibkr", "quic-tunnel");
  values()->l2_depth = 15;
  auto first = fakes.feed(0);
  ASSERT_TRUE(first->depth_tx.try_send(testing::bid(0, 10.0, 100)));
  ASSERT_TRUE(testkit::eventually([&] { return sink->count("depth-update") > 0; }));

  ASSERT_EQ(testing::error_of(call("toggle_depth_off")), kOk);
  // The IBKR subscription ends with its receiver; trades go on.
  EXPECT_TRUE(first->depth_tx.is_closed());
  EXPECT_FALSE(first->trade_tx.is_closed());
  EXPECT_FALSE(values()->depth_task.has_value());

  sink->clear();
  ASSERT_EQ(testing::error_of(call("toggle_depth_on")), kOk);
  ASSERT_EQ(testing::error_of(call("toggle_depth_on")), kOk);
  EXPECT_EQ(fakes.feed(1)->line, "depth AAPL rows=15");
  // Switched on twice: the first new subscription ended with its forwarder, so one forwarder feeds the book.
  EXPECT_TRUE(fakes.feed(1)->depth_tx.is_closed());
  auto last = fakes.feed(2);
  ASSERT_TRUE(last->depth_tx.try_send(testing::ask(0, 10.5, 300)));
  ASSERT_TRUE(testkit::eventually([&] { return sink->count("depth-update") > 0 && depth_rows("asks") == 1; }));
  EXPECT_EQ(depth_rows("bids"), 0u);
  EXPECT_EQ(event_lines("depth-toggle"),
            (std::vector<std::string>{R"(depth-toggle {"level":"l2"})", R"(depth-toggle {"level":"l2"})"}));

  // The new forwarder stops with the session.
  EXPECT_EQ(testing::error_of(call("disconnect_l2")), kOk);
  EXPECT_TRUE(last->depth_tx.is_closed());
}

TEST_F(DepthControlTest, BrokerFeedTogglesMoveOnlyTheBrokersDepth) {
  struct Case {
    const char* name;
    bool broker_connected;
    Calls calls;
  };
  for (const auto& c :
       {Case{
            "broker connected", true, {{Op::SubscribeDepth, {"[]", "[AAPL]"}}, {Op::SubscribeDepth, {"[AAPL]", "[]"}}}},
        Case{"no broker", false, {}}}) {
    SCOPED_TRACE(c.name);
    broker = std::make_shared<testkit::FakeBroker>();
    if (c.broker_connected) {
      connect_broker();
    } else {
      state->broker.mark_disconnected();
    }
    connect("broker", "quic");
    // The session's own subscriptions, beside the connect's answer.
    if (c.broker_connected) ASSERT_TRUE(testkit::eventually([&] { return broker->count(Op::SubscribeQuotes) == 1; }));
    const auto before = broker->calls().size();
    sink->clear();
    ASSERT_EQ(testing::error_of(call("toggle_depth_off")), kOk);
    ASSERT_EQ(testing::error_of(call("toggle_depth_on")), kOk);
    auto calls = broker->calls();
    EXPECT_EQ(Calls(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end()), c.calls);
    EXPECT_EQ(event_lines("depth-toggle"),
              (std::vector<std::string>{R"(depth-toggle {"level":"l1"})", R"(depth-toggle {"level":"l2"})"}));
    EXPECT_FALSE(values()->depth_task.has_value());
    EXPECT_EQ(values()->order_book.symbol, "AAPL");
  }
}

// Depth switched back on at a broker that refuses it would leave the ladder empty as if on: it stays off, and the
// answer names the refused subscription.
TEST_F(DepthControlTest, BrokerDepthThatTheBrokerRefusesStaysOffAndTheAnswerSaysWhy) {
  connect_broker();
  connect("broker", "quic");
  ASSERT_EQ(testing::error_of(call("toggle_depth_off")), kOk);
  sink->clear();
  broker->fail_next(Op::SubscribeDepth, core::CoreError::http("Depth subscription failed: HTTP 503"));
  EXPECT_EQ(testing::error_of(call("toggle_depth_on")), "HTTP error: Depth subscription failed: HTTP 503");
  EXPECT_TRUE(event_lines("depth-toggle").empty());
  ASSERT_EQ(testing::error_of(call("toggle_depth_on")), kOk);
  EXPECT_EQ(event_lines("depth-toggle"), (std::vector<std::string>{R"(depth-toggle {"level":"l2"})"}));
}

TEST_F(DepthControlTest, TogglesWithoutASymbol) {
  testkit::CapturedLog log("orvane2::l2_cmds", 256);
  EXPECT_EQ(testing::error_of(call("toggle_depth_on")), "No active symbol");
  values()->order_book = depthscope::OrderBook("KEEP");
  EXPECT_EQ(testing::error_of(call("toggle_depth_off")), kOk);
  EXPECT_EQ(values()->order_book.symbol, "KEEP");
  EXPECT_EQ(event_lines(), (std::vector<std::string>{R"(depth-toggle {"level":"l1"})"}));
  EXPECT_EQ(log.text(), "info Depth toggled OFF for None\n");
}

}  // namespace
}  // namespace orvane::app
