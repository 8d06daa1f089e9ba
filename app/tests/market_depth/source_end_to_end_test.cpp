// Each market-data source of this build, end to end through the dispatcher and the market-depth session, against
// its fake: the QUIC service, the websocket service, the tunnel in front of the TWS gateway, and the broker feed of
// an IBKR connection. What the page is told of a session, the depth settings as each source takes them, the depth
// toggles, and connect_symbol when the service refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "app/trading/broker_connectors.hpp"
#include "market_depth/source_fakes.hpp"
#include "support/session_checks.hpp"
#include "testkit/captured_log.hpp"
#include "testkit/market_data/ws_market_data_service.hpp"
#include "testkit/quic/fake_market_data_service.hpp"
#include "testkit/tunnel/fake_tunnel_server.hpp"
#include "testkit/tws/gateway_messages.hpp"
#include "testkit/tws/market_data_gateway.hpp"

namespace orvane::app {
namespace {

namespace tws = testkit::tws;
using testkit::FakeConnectionScript;
using testkit::FakeFrame;
using testkit::WsServiceFrame;
using Via = FakeFrame::Via;
using Op = testkit::FakeBroker::Op;

enum class Kind { quic, ws, tunnel };
// How the fake meets the session: it plays the level-2 book, only the trade (level 1), or refuses the key.
enum class Mode { level2, level1, refusing };

std::string protocol_of(Kind kind) {
  switch (kind) {
    case Kind::quic:
      return "quic";
    case Kind::ws:
      return "ws";
    case Kind::tunnel:
      return "quic-tunnel";
  }
  return "";
}

// Every source plays this book once subscribed: one bid, one ask and one trade. The services answer each depth
// change with one more bid and one more trade.
constexpr double kBid = 10.5;
constexpr double kAsk = 10.75;
constexpr double kTrade = 10.6;
constexpr double kAnswerTrade = 10.55;

// The `depth` of every set_depth command among a client's command texts.
std::vector<std::int64_t> set_depths(const std::vector<std::string>& commands) {
  std::vector<std::int64_t> depths;
  for (const auto& text : commands) {
    const auto command = nlohmann::json::parse(text, nullptr, false);
    if (command.is_object() && command.value("action", "") == "set_depth") depths.push_back(command.value("depth", -1));
  }
  return depths;
}

// One source of the build and its fake.
class Source {
 public:
  virtual ~Source() = default;
  virtual void configure(core::L2Config& l2) const = 0;
  // The fake sends the book once the source has subscribed; the services do that by their script.
  virtual void play_book() {}
  // The depths the fake was asked for: each set_depth command (of one connection), or the rows of each depth
  // subscription.
  virtual std::vector<std::int64_t> depths_asked(std::size_t connection = 0) const = 0;
  // How often the source connected to its fake.
  virtual std::size_t connections() const = 0;
  // How often it tried, refused attempts included.
  virtual std::size_t attempts() const { return connections(); }
  // The fake saw the first connection's feed end.
  virtual bool ended() const = 0;
  // A pattern of the line the session's connect at `level` ("L1", "L2") logs.
  virtual std::string connect_line(const std::string& level) const = 0;
};

class QuicSource final : public Source {
 public:
  QuicSource(runtime::Runtime& rt, const testkit::TestCa& ca, Mode mode) {
    FakeConnectionScript script;
    if (mode == Mode::refusing) script.auth_reply = R"({"type":"auth","status":"denied"})";
    // Streams, not datagrams: each frame is taken in the order it was sent.
    if (mode != Mode::level1) {
      script.frames = {FakeFrame::depth(0, "bid", kBid, 200, Via::Stream),
                       FakeFrame::depth(0, "ask", kAsk, 300, Via::Stream)};
    }
    script.frames.push_back(FakeFrame::trade("09:30:00", kTrade, 50, Via::Stream));
    script.on_set_depth = {FakeFrame::depth(1, "bid", 10.4, 100, Via::Stream),
                           FakeFrame::trade("09:31:00", kAnswerTrade, 70, Via::Stream)};
    auto started = testkit::FakeMarketDataService::start(rt, ca, {script});
    EXPECT_TRUE(started) << started.error();
    if (started) service_.emplace(std::move(*started));
  }
  void configure(core::L2Config& l2) const override { l2.quic_url = service_->url(); }
  std::vector<std::int64_t> depths_asked(std::size_t connection) const override {
    return set_depths(service_->lines(connection));
  }
  std::size_t connections() const override { return service_->connection_count(); }
  bool ended() const override { return service_->close_reason(0).has_value(); }
  std::string connect_line(const std::string& level) const override {
    return "info " + level + ": connecting via QUIC to " + service_->url() + " for AAPL\n";
  }

 private:
  std::optional<testkit::FakeMarketDataService> service_;
};

class WsSource final : public Source {
 public:
  WsSource(const testkit::TestCa& ca, Mode mode) {
    testkit::WsServiceScript script;
    if (mode == Mode::level1) {
      script.steps = {testkit::WsAwaitCommand{"subscribe_l1"}, WsServiceFrame::trade("09:30:00", kTrade, 50)};
    } else {
      script.steps = {testkit::WsAwaitCommand{"subscribe"},
                      WsServiceFrame::depth(0, "bid", kBid, 200),
                      WsServiceFrame::depth(0, "ask", kAsk, 300),
                      WsServiceFrame::trade("09:30:00", kTrade, 50),
                      testkit::WsAwaitCommand{"set_depth", std::chrono::seconds(120)},
                      WsServiceFrame::depth(1, "bid", 10.4, 100),
                      WsServiceFrame::trade("09:31:00", kAnswerTrade, 70)};
    }
    service_.emplace(std::vector<testkit::WsServiceScript>{script}, testkit::kit::ServerTls::from(ca.server()),
                     mode == Mode::refusing ? std::optional<std::string>("another key") : std::nullopt);
  }
  void configure(core::L2Config& l2) const override { l2.remote = service_->url(); }
  std::vector<std::int64_t> depths_asked(std::size_t connection) const override {
    return set_depths(service_->texts(connection));
  }
  std::size_t connections() const override { return service_->connection_count(); }
  std::size_t attempts() const override { return service_->handshakes().size(); }
  bool ended() const override { return service_->ended(0); }
  std::string connect_line(const std::string& level) const override {
    return "info " + level + ": connecting via WS to " + service_->url() + " for AAPL\n";
  }

 private:
  std::optional<testkit::WsMarketDataService> service_;
};

class TunnelSource final : public Source {
 public:
  TunnelSource(runtime::Runtime& rt, const testkit::TestCa& ca, Mode mode) : mode_(mode) {
    testkit::FakeTunnelScript script;
    if (mode == Mode::refusing) script.auth_reply = R"({"status":"denied"})";
    const boost::asio::ip::tcp::endpoint gateway_end(boost::asio::ip::address_v4::loopback(), gateway.port());
    auto started = testkit::FakeTunnelServer::start(rt, ca, {script}, gateway_end);
    EXPECT_TRUE(started) << started.error();
    if (started) server.emplace(std::move(*started));
  }
  void configure(core::L2Config& l2) const override {
    l2.tunnel_quic_url = server->url();
    l2.tunnel_ibkr_host = "gw.example";
  }
  void play_book() override {
    if (mode_ != Mode::level1) {
      const auto depth_id = latest("10");
      gateway.send(tws::depth_row(depth_id, 0, 0, 1, "10.5", "200"));
      gateway.send(tws::depth_row(depth_id, 0, 0, 0, "10.75", "300"));
    }
    // 09:30:00 UTC
    gateway.send(tws::all_last(latest("97"), "1765877400", "10.6", "50", "NASDAQ"));
  }
  std::vector<std::int64_t> depths_asked(std::size_t) const override {
    std::vector<std::int64_t> rows;
    for (std::size_t i = 0; i < gateway.count("10"); ++i) rows.push_back(std::stoll(gateway.request("10", i)->at(15)));
    return rows;
  }
  std::size_t connections() const override { return gateway.connections(); }
  bool ended() const override { return server->close_reason(0).has_value(); }
  std::string connect_line(const std::string& level) const override {
    // The listener's port is the system's choice.
    return "info " + level + R"(: tunnel started on 127\.0\.0\.1:\d+ -> )" + server->url() + R"( -> gw\.example\n)";
  }

  // The id of the newest request of a kind, once one has come.
  std::string latest(const std::string& message) const {
    if (!gateway.request(message)) return "";
    return tws::request_id(*gateway.request(message, gateway.count(message) - 1));
  }

  mutable tws::MarketDataGateway gateway;
  std::optional<testkit::FakeTunnelServer> server;

 private:
  Mode mode_;
};

// A connect grace that never passes within a test: what the page is told of a source then depends on the source
// alone.
constexpr ReportTimings kPatient{.connect_grace = std::chrono::hours(1)};

class SourceEndToEnd : public testing::SessionCommandsTest {
 protected:
  // Only the key is faked: every source is this build's own.
  explicit SourceEndToEnd(ReportTimings timings = kPatient)
      : SessionCommandsTest(MarketDataSources{.load_api_key = [] { return std::optional<std::string>("k"); },
                                              .report_timings = timings}) {
    auto ca = testkit::trusted_test_ca(env_);
    EXPECT_TRUE(ca) << ca.error();
    if (ca) ca_.emplace(std::move(*ca));
  }
  // The session ends while its fakes still run.
  ~SourceEndToEnd() override { (void)call("disconnect_l2"); }

  std::unique_ptr<Source> start(Kind kind, Mode mode = Mode::level2) {
    std::unique_ptr<Source> source;
    switch (kind) {
      case Kind::quic:
        source = std::make_unique<QuicSource>(rt, *ca_, mode);
        break;
      case Kind::ws:
        source = std::make_unique<WsSource>(*ca_, mode);
        break;
      case Kind::tunnel:
        source = std::make_unique<TunnelSource>(rt, *ca_, mode);
        break;
    }
    configure("ibkr", protocol_of(kind));
    source->configure(state->config.try_lock().value()->l2);
    return source;
  }

  std::string set_depth(std::uint64_t depth) { return testing::error_of(call("set_l2_depth", {{"depth", depth}})); }

  // The rows of one side of the last depth-update, "price x size".
  std::vector<std::string> ladder(const char* side) const {
    std::vector<std::string> rows;
    auto last = sink->last("depth-update");
    if (!last) return rows;
    const auto payload = nlohmann::json::parse(last->payload);
    for (const auto& level : payload[side]) {
      rows.push_back(level["price"].dump() + " x " + level["total_size"].dump());
    }
    return rows;
  }
  bool ladder_shows(std::vector<std::string> bids, std::vector<std::string> asks) const {
    return testkit::eventually([&] { return ladder("bids") == bids && ladder("asks") == asks; });
  }
  bool book_shown() const { return ladder_shows({"10.5 x 200"}, {"10.75 x 300"}); }

  bool trade_seen(double price) const {
    return testkit::eventually([&] {
      for (const auto& batch : sink->events_named("trades-batch")) {
        for (const auto& trade : nlohmann::json::parse(batch.payload)) {
          if (trade["price"] == price) return true;
        }
      }
      return false;
    });
  }
  // The index of the first event named `name` whose payload holds `part`; the count of events when none does.
  std::size_t first_event(const std::string& name, const std::string& part = "") const {
    const auto all = sink->events();
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i].name == name && all[i].payload.find(part) != std::string::npos) return i;
    }
    return all.size();
  }

  std::optional<testkit::TestCa> ca_;
};

const Kind kSources[] = {Kind::quic, Kind::ws, Kind::tunnel};

TEST_F(SourceEndToEnd, EachSourceReachesThePageUntilTheDisconnect) {
  for (const Kind kind : kSources) {
    SCOPED_TRACE(protocol_of(kind));
    testkit::CapturedLog log("orvane2::l2_cmds", 256);
    sink->clear();
    auto source = start(kind);
    ASSERT_EQ(testing::error_of(call("connect_l2", {{"symbol", " aapl"}, {"depth", 10}})), kOk);
    EXPECT_TRUE(std::regex_search(log.text(), std::regex(source->connect_line("L2")))) << log.text();
    source->play_book();
    ASSERT_TRUE(book_shown()) << (sink->last("depth-update") ? sink->last("depth-update")->payload : "no depth-update");
    ASSERT_TRUE(trade_seen(kTrade));
    // Only the services send bands.
    EXPECT_TRUE(event_seen(std::string("luld-connection-status ") +
                           (kind == Kind::tunnel ? R"({"connected":false})" : R"({"connected":true})")));

    ASSERT_EQ(testing::error_of(call("disconnect_l2")), kOk);
    EXPECT_TRUE(testkit::eventually([&] { return source->ended(); }));
    EXPECT_EQ(
        event_lines("l2-connection-status"),
        (std::vector<std::string>{"l2-connection-status {\"connected\":true,\"symbol\":\"AAPL\",\"protocol\":\"" +
                                      protocol_of(kind) + "\",\"level\":\"l2\"}",
                                  R"(l2-connection-status {"connected":false,"symbol":"AAPL","protocol":null})"}));
    // The page hears of the session before any of its data.
    const auto told = first_event("l2-connection-status");
    EXPECT_LT(told, first_event("depth-update", "10.5"));
    EXPECT_LT(told, first_event("trades-batch"));
    EXPECT_EQ(source->connections(), 1u);
    testing::expect_nothing_running(*values());
  }
}

// Level 1 takes no depth: the services are asked for level-1 data, the gateway for no depth, and the trades reach
// the page; a depth change turns the session into a level-2 one.
TEST_F(SourceEndToEnd, ALevelOneSessionCarriesTradesWithoutDepthUntilADepthChange) {
  for (const Kind kind : kSources) {
    SCOPED_TRACE(protocol_of(kind));
    testkit::CapturedLog log("orvane2::l2_cmds", 256);
    sink->clear();
    auto source = start(kind, Mode::level1);
    ASSERT_EQ(testing::error_of(call("connect_l1", {{"symbol", "aapl"}})), kOk);
    EXPECT_TRUE(std::regex_search(log.text(), std::regex(source->connect_line("L1")))) << log.text();
    source->play_book();
    EXPECT_TRUE(trade_seen(kTrade));
    EXPECT_EQ(event_lines("l2-connection-status"),
              std::vector<std::string>{"l2-connection-status {\"connected\":true,\"symbol\":\"AAPL\",\"protocol\":\"" +
                                       protocol_of(kind) + "\",\"level\":\"l1\"}"});
    EXPECT_EQ(sink->count("depth-update"), 0u);
    EXPECT_FALSE(values()->depth_task.has_value());
    EXPECT_EQ(source->depths_asked(), std::vector<std::int64_t>{});
    EXPECT_EQ(source->connections(), 1u);

    // A level-1 session has no depth channel: a depth change starts it again, at level 2.
    sink->clear();
    ASSERT_EQ(set_depth(20), kOk);
    EXPECT_TRUE(log.shows("info Reconnecting L2 for AAPL with new depth 20\n"));
    EXPECT_TRUE(testkit::eventually([&] { return source->connections() == 2; })) << source->connections();
    EXPECT_TRUE(testkit::eventually([&] { return source->ended(); }));
    // Told once the new client has subscribed.
    const std::vector<std::string> level2{
        "l2-connection-status {\"connected\":true,\"symbol\":\"AAPL\",\"protocol\":\"" + protocol_of(kind) +
        "\",\"level\":\"l2\"}"};
    EXPECT_TRUE(testkit::eventually([&] { return event_lines("l2-connection-status") == level2; }))
        << ::testing::PrintToString(event_lines("l2-connection-status"));
    EXPECT_TRUE(values()->depth_task.has_value());
    // The gateway is asked for the new depth; each service subscription starts at the service's own, and the new
    // one is sent the session's.
    EXPECT_TRUE(testkit::eventually(
        [&] { return source->depths_asked(kind == Kind::tunnel ? 0 : 1) == std::vector<std::int64_t>{20}; }));
    if (kind != Kind::tunnel) {
      EXPECT_EQ(source->depths_asked(0), std::vector<std::int64_t>{});
    }
    ASSERT_EQ(testing::error_of(call("disconnect_l2")), kOk);
  }
}

TEST_F(SourceEndToEnd, DepthChangesReachEachSourceItsWay) {
  struct Case {
    Kind kind;
    std::vector<std::int64_t> asked;
    std::size_t connections;
  };
  // The services take a depth command on their connection; the gateway's subscription starts again at the new
  // depth, on a new connection.
  for (const auto& c :
       {Case{Kind::quic, {30, 10, 20}, 1}, Case{Kind::ws, {30, 10, 20}, 1}, Case{Kind::tunnel, {10, 30, 10, 20}, 4}}) {
    SCOPED_TRACE(protocol_of(c.kind));
    testkit::CapturedLog log("orvane2::l2_cmds", 256);
    auto source = start(c.kind);
    ASSERT_EQ(testing::error_of(call("connect_l2", {{"symbol", "AAPL"}, {"depth", 10}})), kOk);
    sink->clear();

    EXPECT_EQ(set_depth(31), "Maximum depth is 30 levels");
    for (const std::uint64_t depth : {30, 5, 20}) EXPECT_EQ(set_depth(depth), kOk) << depth;
    EXPECT_TRUE(testkit::eventually([&] { return source->depths_asked() == c.asked; }))
        << ::testing::PrintToString(source->depths_asked());
    EXPECT_EQ(source->connections(), c.connections);
    EXPECT_EQ(event_lines("depth-status"), (std::vector<std::string>{R"(depth-status "Maximum depth is 30 levels")"}));
    EXPECT_EQ(values()->l2_depth, 20u);
    ASSERT_TRUE(saved_config());
    EXPECT_EQ(saved_config()->l2.depth, 20u);
    EXPECT_TRUE(values()->l2_connected);
    const bool reconnects = c.kind == Kind::tunnel;
    for (const char* depth : {"30", "10", "20"}) {
      const std::string line = std::string("info Reconnecting L2 for AAPL with new depth ") + depth + "\n";
      EXPECT_EQ(log.text().find(line) != std::string::npos, reconnects) << line;
    }
    ASSERT_EQ(testing::error_of(call("disconnect_l2")), kOk);
  }
}

// Depth off on a service's session keeps its feed: the depth that keeps coming is taken and not drawn, and the
// trades after it still arrive. Depth cannot come back without a new connect.
TEST_F(SourceEndToEnd, DepthOffKeepsAServiceFeedRunning) {
  for (const Kind kind : {Kind::quic, Kind::ws}) {
    SCOPED_TRACE(protocol_of(kind));
    testkit::CapturedLog log("orvane2::l2_cmds", 256);
    auto source = start(kind);
    ASSERT_EQ(testing::error_of(call("connect_l2", {{"symbol", "AAPL"}, {"depth", 10}})), kOk);
    ASSERT_TRUE(book_shown());
    sink->clear();

    ASSERT_EQ(testing::error_of(call("toggle_depth_off")), kOk);
    EXPECT_EQ(event_lines("depth-toggle"), (std::vector<std::string>{R"(depth-toggle {"level":"l1"})"}));
    // The service answers the depth change with a bid and then a trade.
    ASSERT_EQ(set_depth(25), kOk);
    EXPECT_TRUE(trade_seen(kAnswerTrade));
    EXPECT_TRUE(ladder_shows({}, {}));
    EXPECT_EQ(values()->order_book.update_count, 0u);
    EXPECT_FALSE(source->ended());
    EXPECT_EQ(source->connections(), 1u);
    EXPECT_EQ(event_lines("l2-connection-status"), std::vector<std::string>{});

    EXPECT_EQ(testing::error_of(call("toggle_depth_on")), "No active IBKR connection — cannot re-subscribe depth");
    EXPECT_EQ(event_lines("depth-toggle").size(), 1u);
    EXPECT_TRUE(log.shows("info Depth toggled OFF for Some(\"AAPL\")\n"));
    ASSERT_EQ(testing::error_of(call("disconnect_l2")), kOk);
  }
}

TEST_F(SourceEndToEnd, TunnelDepthGoesOffAtTheGatewayAndComesBackOnTheSameConnection) {
  testkit::CapturedLog log("orvane2::l2_cmds", 256);
  auto owned = start(Kind::tunnel);
  auto& source = static_cast<TunnelSource&>(*owned);
  ASSERT_EQ(testing::error_of(call("connect_l2", {{"symbol", "AAPL"}, {"depth", 12}})), kOk);
  source.play_book();
  ASSERT_TRUE(book_shown());
  const auto first_depth = source.latest("10");
  sink->clear();

  ASSERT_EQ(testing::error_of(call("toggle_depth_off")), kOk);
  // The subscription finds its receiver gone at its next row, and cancels it (cancelMktDepth, smart depth).
  source.gateway.send(tws::depth_row(first_depth, 1, 0, 1, "10.4", "100"));
  EXPECT_EQ(source.gateway.request("11"), (tws::Fields{"11", "1", first_depth, "1"}));
  EXPECT_TRUE(ladder_shows({}, {}));
  source.gateway.send(tws::all_last(source.latest("97"), "1765877460", "10.65", "20", "NASDAQ"));
  EXPECT_TRUE(trade_seen(10.65));

  ASSERT_EQ(testing::error_of(call("toggle_depth_on")), kOk);
  const auto again = source.gateway.request("10", 1);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->at(15), "12");
  source.gateway.send(tws::depth_row(tws::request_id(*again), 0, 0, 0, "10.8", "100"));
  EXPECT_TRUE(ladder_shows({}, {"10.8 x 100"}));
  EXPECT_EQ(source.connections(), 1u);
  EXPECT_EQ(event_lines("depth-toggle"),
            (std::vector<std::string>{R"(depth-toggle {"level":"l1"})", R"(depth-toggle {"level":"l2"})"}));
  EXPECT_EQ(event_lines("l2-connection-status"), std::vector<std::string>{});
  EXPECT_TRUE(log.shows("info Depth toggled OFF for Some(\"AAPL\")\ninfo Depth toggled ON for AAPL\n")) << log.text();
}

// A service that refuses the key still gives a running session: its client keeps trying, and the page is never
// told it is connected (SourceConnectionReport says what it is told instead). Only a connect that fails, as the
// tunnel's does, falls back to the broker.
TEST_F(SourceEndToEnd, ConnectSymbolFallsBackToTheBrokerOnlyWhenTheConnectFails) {
  struct Case {
    Kind kind;
    std::vector<std::string> status;
    bool falls_back;
  };
  for (const auto& c : {
           Case{Kind::quic, {}, false},
           Case{Kind::ws, {}, false},
           // The broker, which streams depth and prints, is then the source.
           Case{Kind::tunnel,
                {R"(l2-connection-status {"connected":false,"level":null,"protocol":null,"symbol":"AAPL"})",
                 R"(l2-connection-status {"connected":true,"symbol":"AAPL","protocol":"broker","level":"l2"})"},
                true},
       }) {
    SCOPED_TRACE(protocol_of(c.kind));
    testkit::CapturedLog warnings("orvane2::config_cmds", 256);
    // No symbol left from the case before: its teardown would unsubscribe it at the broker first.
    values()->l2_symbol.reset();
    broker = std::make_shared<testkit::FakeBroker>();
    connect_broker();
    sink->clear();
    auto source = start(c.kind, Mode::refusing);

    EXPECT_EQ(testing::error_of(call("connect_symbol", {{"symbol", "aapl "}})), kOk);
    // The broker's calls run beside the answer; the broker's feed is told connected once they are done.
    EXPECT_TRUE(testkit::eventually([&] { return event_lines("l2-connection-status") == c.status; }))
        << ::testing::PrintToString(event_lines("l2-connection-status"));
    EXPECT_EQ(values()->l2_symbol, "AAPL");
    EXPECT_EQ(values()->l2_connected, !c.falls_back);
    std::vector<testkit::FakeBroker::Call> calls{{Op::SubscribeQuotes, {"[AAPL]"}}};
    if (c.falls_back) {
      calls.insert(calls.begin(),
                   {{Op::SubscribeDepth, {"[AAPL]", "[]"}}, {Op::SubscribeTimeAndSales, {"[AAPL]", "[]"}}});
    }
    EXPECT_TRUE(testkit::eventually([&] { return broker->calls() == calls; }));
    if (c.falls_back) {
      // The tunnel ends the gateway's local connection once its server refuses the key; how the connect then
      // reads it (a reset, or an end of stream after its retries) is the socket's affair.
      const auto warned = warnings.text();
      EXPECT_EQ(warned.find("warning L2 connection failed for AAPL: IBKR connect via tunnel failed: "), 0u) << warned;
      EXPECT_NE(warned.find(" — continuing with broker only\n"), std::string::npos) << warned;
    } else {
      EXPECT_TRUE(testkit::eventually([&] { return source->attempts() > 0; }));
      EXPECT_EQ(event_lines("l2-connection-status"), c.status);
      EXPECT_EQ(warnings.text(), "");
      EXPECT_EQ(sink->count("depth-update") + sink->count("trades-batch"), 0u) << "a refused key gives no data";
    }
    ASSERT_EQ(testing::error_of(call("disconnect_l2")), kOk);
  }
}

// The broker feed of an IBKR connection: the session starts no client and the gateway is asked for no market
// data, since the IBKR broker leaves its subscriptions to the tunnel source; a depth change reconnects.
TEST_F(SourceEndToEnd, AnIbkrBrokerFeedStartsNoClientAndReconnectsOnADepthChange) {
  tws::FakeTwsGateway gateway([](tws::FakeTwsSession& s) {
    if (s.accept(176, "DU111")) tws::serve_empty_account(s, "DU111");
  });
  core::BrokerConfig broker_config;
  broker_config.broker_type = core::BrokerType::Ibkr;
  broker_config.gateway_address = gateway.address();
  auto connection = broker_connector(core::BrokerType::Ibkr).connect(broker_config, core::AccountConfig{});
  ASSERT_TRUE(connection) << connection.error().to_string();
  state->broker.store_broker(connection->broker);
  state->broker.mark_connected(StreamLoopStop{});
  testkit::CapturedLog log("orvane2::l2_cmds", 256);
  configure("broker", "quic");

  const std::string connected =
      R"(l2-connection-status {"connected":true,"symbol":"AAPL","protocol":"broker","level":"l2"})";
  // Each connect is told connected once the broker has taken its subscriptions, beside the command's answer.
  const auto live = [&](std::size_t times) {
    return testkit::eventually(
        [&] { return std::ranges::count(event_lines(), connected) == static_cast<long>(times); });
  };
  ASSERT_EQ(testing::error_of(call("connect_l2", {{"symbol", "aapl"}, {"depth", 10}})), kOk);
  ASSERT_TRUE(live(1));
  EXPECT_EQ(set_depth(31), "Maximum depth is 30 levels");
  EXPECT_EQ(set_depth(20), kOk);
  ASSERT_TRUE(live(2));
  ASSERT_EQ(testing::error_of(call("toggle_depth_off")), kOk);
  ASSERT_EQ(testing::error_of(call("toggle_depth_on")), kOk);
  ASSERT_EQ(testing::error_of(call("connect_l1", {{"symbol", "aapl"}})), kOk);

  const std::vector<std::string> told{connected,
                                      R"(depth-status "Maximum depth is 30 levels")",
                                      connected,
                                      R"(depth-toggle {"level":"l1"})",
                                      R"(depth-toggle {"level":"l2"})",
                                      connected};
  EXPECT_TRUE(testkit::eventually([&] { return event_lines() == told; })) << ::testing::PrintToString(event_lines());
  EXPECT_TRUE(
      log.shows("info L2: using broker depth + T&S for AAPL\ninfo Reconnecting L2 for AAPL with new depth "
                "20\ninfo L2: using broker depth + T&S for AAPL\n"))
      << log.text();
  EXPECT_TRUE(log.shows("info L1: using broker depth + T&S for AAPL\n"));
  {
    auto session = values();
    EXPECT_TRUE(session->l2_connected);
    EXPECT_EQ(session->l2_depth, 20u);
    EXPECT_TRUE(session->l2_shutdown_tx.has_value());
    EXPECT_FALSE(session->depth_task.has_value());
  }
  // Neither reqMktData, reqMktDepth nor reqTickByTickData.
  for (const auto& request : gateway.received(0)) {
    EXPECT_TRUE(request.at(0) != "1" && request.at(0) != "10" && request.at(0) != "97") << request.at(0);
  }
  EXPECT_EQ(gateway.connections(), 1u);

  ASSERT_EQ(testing::error_of(call("disconnect_l2")), kOk);
  testing::expect_nothing_running(*values());
  state->broker.mark_disconnected();
  connection->broker->disconnect();
}

// A service face that follows the live feed, as the stand's does: each connection gets what publish() hands out
// for AAPL, depth only at the positions below the depth it asked for (the service's default until it asks).
class LiveService {
 public:
  virtual ~LiveService() = default;
  virtual std::string protocol() const = 0;
  virtual void configure(core::L2Config& l2) const = 0;
  // A book of `rows` bids from `best` down, a cent apart, to every connection that takes them.
  virtual void publish_bids(double best, int rows) = 0;
  virtual std::size_t connections() const = 0;
  // The connection has sent its subscribe command.
  virtual bool subscribed(std::size_t connection) const = 0;
  virtual std::vector<std::int64_t> depths_asked(std::size_t connection) const = 0;
  virtual void drop() = 0;
  virtual void go_down() = 0;
  virtual void come_up() = 0;
};

class LiveQuicService final : public LiveService {
 public:
  LiveQuicService(runtime::Runtime& rt, const testkit::TestCa& ca) {
    FakeConnectionScript script;
    script.live = [](const std::string&, bool) { return std::vector<FakeFrame>{}; };
    auto started = testkit::FakeMarketDataService::start(rt, ca, {script});
    EXPECT_TRUE(started) << started.error();
    if (started) service_.emplace(std::move(*started));
  }
  std::string protocol() const override { return "quic"; }
  void configure(core::L2Config& l2) const override { l2.quic_url = service_->url(); }
  void publish_bids(double best, int rows) override {
    for (int i = 0; i < rows; ++i)
      (void)service_->publish("AAPL", FakeFrame::depth(i, "bid", best - 0.01 * i, 100, Via::Stream));
  }
  std::size_t connections() const override { return service_->connection_count(); }
  bool subscribed(std::size_t connection) const override {
    for (const auto& line : service_->lines(connection)) {
      if (line.find(R"("action":"subscribe")") != std::string::npos) return true;
    }
    return false;
  }
  std::vector<std::int64_t> depths_asked(std::size_t connection) const override {
    return set_depths(service_->lines(connection));
  }
  void drop() override { service_->drop_clients(); }
  void go_down() override { service_->go_down(); }
  void come_up() override { service_->come_up(); }

 private:
  std::optional<testkit::FakeMarketDataService> service_;
};

class LiveWsService final : public LiveService {
 public:
  explicit LiveWsService(const testkit::TestCa& ca)
      : service_(
            std::vector<testkit::WsServiceScript>{
                {{testkit::WsFollowFeed{[](const std::string&, bool) { return std::vector<WsServiceFrame>{}; }}}}},
            testkit::kit::ServerTls::from(ca.server())) {}
  std::string protocol() const override { return "ws"; }
  void configure(core::L2Config& l2) const override { l2.remote = service_.url(); }
  void publish_bids(double best, int rows) override {
    for (int i = 0; i < rows; ++i)
      (void)service_.publish("AAPL", WsServiceFrame::depth(i, "bid", best - 0.01 * i, 100));
  }
  std::size_t connections() const override { return service_.connection_count(); }
  bool subscribed(std::size_t connection) const override {
    for (const auto& text : service_.texts(connection)) {
      if (text.find(R"("action":"subscribe")") != std::string::npos) return true;
    }
    return false;
  }
  std::vector<std::int64_t> depths_asked(std::size_t connection) const override {
    return set_depths(service_.texts(connection));
  }
  void drop() override { service_.drop_clients(); }
  void go_down() override { service_.go_down(); }
  void come_up() override { service_.come_up(); }

 private:
  testkit::WsMarketDataService service_;
};

class LiveServiceTest : public SourceEndToEnd {
 protected:
  explicit LiveServiceTest(ReportTimings timings = kPatient) : SourceEndToEnd(timings) {}

  std::vector<std::unique_ptr<LiveService>> services() {
    std::vector<std::unique_ptr<LiveService>> all;
    all.push_back(std::make_unique<LiveQuicService>(rt, *ca_));
    all.push_back(std::make_unique<LiveWsService>(*ca_));
    return all;
  }
  void use(const LiveService& service) {
    configure("ibkr", service.protocol());
    service.configure(state->config.try_lock().value()->l2);
  }
  // The ladder shows `rows` bids from `best` down, the book being published again until it does: the service
  // takes a depth change a little after it has the command.
  bool ladder_reaches(LiveService& service, double best, int rows) {
    auto last_published = std::chrono::steady_clock::time_point{};
    return testkit::eventually([&] {
      // Once a tenth of a second: the client is not to be flooded.
      if (std::chrono::steady_clock::now() - last_published > std::chrono::milliseconds(100)) {
        service.publish_bids(best, rows);
        last_published = std::chrono::steady_clock::now();
      }
      const auto bids = ladder("bids");
      return static_cast<int>(bids.size()) == rows &&
             nlohmann::json::parse(bids.front().substr(0, bids.front().find(' '))) == best;
    });
  }
  std::string status(bool connected, const LiveService& service) const {
    return std::string("l2-connection-status {\"connected\":") + (connected ? "true" : "false") +
           R"(,"symbol":"AAPL","protocol":")" + service.protocol() + R"(","level":"l2"})";
  }
};

// The depth a session runs at is the one every connection of its client is served: the first, and the one after
// the service dropped it. The service's default is never sent.
TEST_F(LiveServiceTest, ASessionAtASavedDepthIsServedThatDepthOnEveryConnection) {
  for (auto& service : services()) {
    SCOPED_TRACE(service->protocol());
    use(*service);
    // Twenty levels as saved; the connect raises nothing below 10.
    values()->l2_depth = 20;
    ASSERT_EQ(testing::error_of(call("connect_symbol", {{"symbol", "AAPL"}})), kOk);
    ASSERT_TRUE(ladder_reaches(*service, 10.50, 20)) << ::testing::PrintToString(ladder("bids"));
    EXPECT_EQ(service->depths_asked(0), std::vector<std::int64_t>{20});

    service->drop();
    ASSERT_TRUE(testkit::eventually([&] { return service->subscribed(1); }, std::chrono::seconds(20)));
    ASSERT_TRUE(ladder_reaches(*service, 11.50, 20)) << ::testing::PrintToString(ladder("bids"));
    EXPECT_EQ(service->depths_asked(1), std::vector<std::int64_t>{20});
    ASSERT_EQ(testing::error_of(call("disconnect_l2")), kOk);

    // At the service's own depth nothing is asked for.
    values()->l2_depth = 10;
    ASSERT_EQ(testing::error_of(call("connect_l2", {{"symbol", "AAPL"}, {"depth", 10}})), kOk);
    ASSERT_TRUE(testkit::eventually([&] { return service->subscribed(2); }));
    ASSERT_TRUE(ladder_reaches(*service, 12.50, 10));
    EXPECT_EQ(service->depths_asked(2), std::vector<std::int64_t>{});
    ASSERT_EQ(testing::error_of(call("disconnect_l2")), kOk);
  }
}

// What the page is told follows the client's connection: true once it has one, false while it has none, and true
// again once it is back.
TEST_F(LiveServiceTest, ALostConnectionIsToldAndSoIsItsReturn) {
  for (auto& service : services()) {
    SCOPED_TRACE(service->protocol());
    use(*service);
    sink->clear();
    ASSERT_EQ(testing::error_of(call("connect_l2", {{"symbol", "AAPL"}, {"depth", 10}})), kOk);
    ASSERT_TRUE(testkit::eventually([&] { return event_lines("l2-connection-status").size() == 1; }));
    ASSERT_TRUE(ladder_reaches(*service, 10.50, 10));

    service->go_down();
    ASSERT_TRUE(testkit::eventually([&] { return event_lines("l2-connection-status").size() == 2; }));
    // The page emptied its ladder on hearing of it; nothing is drawn until the service is back.
    service->come_up();
    ASSERT_TRUE(
        testkit::eventually([&] { return event_lines("l2-connection-status").size() == 3; }, std::chrono::seconds(20)));
    EXPECT_EQ(event_lines("l2-connection-status"),
              (std::vector<std::string>{status(true, *service), status(false, *service), status(true, *service)}));
    EXPECT_TRUE(ladder_reaches(*service, 11.50, 10));
    EXPECT_TRUE(values()->l2_connected);
    ASSERT_EQ(testing::error_of(call("disconnect_l2")), kOk);
  }
}

// A connect grace that passes soon: a client that cannot reach its service is told as not connected.
class SourceConnectionReport : public LiveServiceTest {
 protected:
  SourceConnectionReport() : LiveServiceTest(ReportTimings{.connect_grace = std::chrono::milliseconds(300)}) {}
};

TEST_F(SourceConnectionReport, AServiceThatIsDownIsToldAsNotConnectedUntilItIsUp) {
  for (auto& service : services()) {
    SCOPED_TRACE(service->protocol());
    use(*service);
    service->go_down();
    sink->clear();
    ASSERT_EQ(testing::error_of(call("connect_symbol", {{"symbol", "AAPL"}})), kOk);
    ASSERT_TRUE(testkit::eventually([&] { return !event_lines("l2-connection-status").empty(); }));
    EXPECT_EQ(event_lines("l2-connection-status"), std::vector<std::string>{status(false, *service)});
    EXPECT_EQ(sink->count("depth-update"), 0u);

    service->come_up();
    ASSERT_TRUE(
        testkit::eventually([&] { return event_lines("l2-connection-status").size() == 2; }, std::chrono::seconds(20)));
    EXPECT_EQ(event_lines("l2-connection-status").back(), status(true, *service));
    EXPECT_TRUE(ladder_reaches(*service, 10.50, 10));
    ASSERT_EQ(testing::error_of(call("disconnect_l2")), kOk);
  }
}

// The tunnel's TWS connection says nothing when it goes: it is asked, and its loss is told.
TEST_F(SourceConnectionReport, ATunnelWhoseGatewayConnectionIsLostIsToldAsNotConnected) {
  auto owned = start(Kind::tunnel);
  auto& source = static_cast<TunnelSource&>(*owned);
  sink->clear();
  ASSERT_EQ(testing::error_of(call("connect_l2", {{"symbol", "AAPL"}, {"depth", 10}})), kOk);
  const std::string connected =
      R"(l2-connection-status {"connected":true,"symbol":"AAPL","protocol":"quic-tunnel","level":"l2"})";
  EXPECT_EQ(event_lines("l2-connection-status"), std::vector<std::string>{connected});
  source.play_book();
  ASSERT_TRUE(book_shown());

  source.server->drop(0);
  ASSERT_TRUE(testkit::eventually([&] { return event_lines("l2-connection-status").size() == 2; }));
  EXPECT_EQ(event_lines("l2-connection-status").back(),
            R"(l2-connection-status {"connected":false,"symbol":"AAPL","protocol":"quic-tunnel","level":"l2"})");
}

}  // namespace
}  // namespace orvane::app
