// The broker feed of a DXtrade connection end to end: connect_broker against the fake DXtrade server, then the
// market-depth commands in broker-feed mode. Every session change goes to the server as subscriptions, and what
// the server pushes for the symbol reaches the ladder and time and sales through the broker's stream.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/commands/command_registrar.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/market_depth/market_data_sources.hpp"
#include "app/market_depth/market_depth_commands.hpp"
#include "app/trading/broker_connection.hpp"
#include "support/session_checks.hpp"
#include "testkit/captured_log.hpp"
#include "trading/dxtrade_app_fixture.hpp"

namespace orvane::app::testing {
namespace {

using testkit::dxtrade::push_frame;
using testkit::dxtrade::push_message;
using testkit::dxtrade::tracking_frame;

constexpr const char* kDepthPath = "/api/marketdepth";
constexpr const char* kTimeAndSalesPath = "/api/timeandsale";

// The book the server keeps for AAPL, pushed whenever depth is subscribed; one print whenever time and sales is.
const std::string kLadder =
    R"([{"orderBookSymbol":{"symbol":"AAPL","modelFilter":"ORDER"},)"
    R"("bids":[{"price":10.5,"size":200,"marketMakerTOs":[{"exchangeCode":"NSDQ","size":200}]}],)"
    R"("asks":[{"price":10.75,"size":300,"marketMakerTOs":[{"exchangeCode":"ARCA","size":300}]}]}])";
const std::string kPrints =
    R"([{"symbol":"AAPL","list":[{"time":1765895400000,"exchangeCode":"NSDQ","price":10.6,"size":50}]}])";

// Each connect's first word: the session before it has gone.
constexpr const char* kConnecting =
    R"(l2-connection-status {"connected":false,"connecting":true,"level":null,"protocol":null,"symbol":"AAPL"})";

class DxTradeFeedEndToEndTest : public DxTradeAppTest {
 protected:
  void SetUp() override {
    DxTradeAppTest::SetUp();
    server.on_push([this](kit::WsPeer& peer, std::size_t) {
      outbox.serve(peer, {tracking_frame("3b7c2e0a-5d7f-4c1e-9a0b-1f2e3d4c5b6a"),
                          push_frame({testkit::dxtrade::accounts_message("D1", true)})});
    });
    auto acknowledge = [](const kit::RecordedRequest&) { return kit::Reply::text(200, "{}"); };
    server.on("PUT", kDepthPath, [this](const kit::RecordedRequest& r) {
      if (r.body.find(R"("symbolsToAdd":[{)") != std::string::npos) {
        outbox.push(push_frame({push_message("LADDER", kLadder, "D1")}));
      }
      return kit::Reply::text(200, "{}");
    });
    server.on("PUT", kTimeAndSalesPath, [this](const kit::RecordedRequest& r) {
      if (r.body.find(R"("symbolsToAdd":["AAPL"])") != std::string::npos) {
        outbox.push(push_frame({push_message("TIME_AND_SALE", kPrints, "D1")}));
      }
      return kit::Reply::text(200, "{}");
    });
    server.on("PUT", "/api/instruments/subscribeInstrumentSymbols", acknowledge);
    server.on("PUT", "/api/marketdata", acknowledge);

    EXPECT_TRUE(register_group(dispatcher, register_broker_connection_commands, *services_override));
    // The broker feed starts no client of its own and reads no key.
    EXPECT_TRUE(register_group(dispatcher, register_market_depth_commands,
                               MarketDataSources{.load_api_key = [] { return std::optional<std::string>(); }}));
    dispatcher.manage(state);
    dispatcher.manage<core::EventSink>(sink);
  }
  void TearDown() override {
    (void)command("disconnect_l2");
    (void)command("disconnect_broker");
    EXPECT_TRUE(server.wait_for_push_ended(server.requests_to("/client/connector").size()));
    DxTradeAppTest::TearDown();
  }

  Answer command(std::string_view name, nlohmann::json args = nlohmann::json::object()) {
    return call(dispatcher, name, std::move(args));
  }
  std::string error_of_command(std::string_view name, nlohmann::json args = nlohmann::json::object()) {
    return error_of(command(name, std::move(args)));
  }

  // The subscription calls in the order they reached the server: "depth+", "depth-", "tas+", "tas-", "quotes".
  std::vector<std::string> subscriptions() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) {
      if (r.method != "PUT") continue;
      const auto path = r.target.substr(0, r.target.find('?'));
      const auto body = nlohmann::json::parse(r.body, nullptr, false);
      const bool adds = body.is_object() && !body.value("symbolsToAdd", nlohmann::json::array()).empty();
      if (path == kDepthPath) out.push_back(adds ? "depth+" : "depth-");
      if (path == kTimeAndSalesPath) out.push_back(adds ? "tas+" : "tas-");
      if (path == "/api/marketdata") out.push_back("quotes");
    }
    return out;
  }
  std::vector<std::string> market_depth_events() const {
    std::vector<std::string> out;
    for (const auto& e : sink->events()) {
      if (e.name == "l2-connection-status" || e.name == "depth-toggle" || e.name == "depth-status") {
        out.push_back(e.name + " " + e.payload);
      }
    }
    return out;
  }

  PushOutbox outbox;
  Dispatcher dispatcher{rt};
};

TEST_F(DxTradeFeedEndToEndTest, TheSessionMovesTheServersSubscriptionsAndItsPushesReachThePage) {
  testkit::CapturedLog log("orvane2::l2_cmds", 256);
  ASSERT_TRUE(command("connect_broker")) << "connect";
  state->config.blocking_lock()->l2.market_data_source = "broker";

  ASSERT_EQ(error_of_command("connect_l2", {{"symbol", " aapl"}, {"depth", 10}}), "<ok: null>");
  EXPECT_EQ(subscriptions(), (std::vector<std::string>{"depth+", "tas+", "quotes"}));
  const auto depth_put = server.requests_to(kDepthPath).at(0).body;
  EXPECT_EQ(depth_put, R"({"symbolsToAdd":[{"modelFilter":"ORDER","symbol":"AAPL"},)"
                       R"({"modelFilter":"COMPOSITE_REGIONAL","symbol":"AAPL"}],"symbolsToRemove":[]})");
  ASSERT_TRUE(testkit::eventually([&] {
    auto last = sink->last("depth-update");
    if (!last) return false;
    const auto payload = nlohmann::json::parse(last->payload);
    return payload["bids"].size() == 1 && payload["bids"][0]["price"] == 10.5 && payload["asks"].size() == 1 &&
           payload["asks"][0]["price"] == 10.75;
  })) << (sink->last("depth-update") ? sink->last("depth-update")->payload : "no depth-update");
  ASSERT_TRUE(testkit::eventually([&] { return sink->count("trade-update") > 0; }));
  EXPECT_EQ(nlohmann::json::parse(sink->last("trade-update")->payload)["price"], 10.6);

  EXPECT_EQ(error_of_command("set_l2_depth", {{"depth", 31}}), "Maximum depth is 30 levels");
  for (const int depth : {30, 5, 20}) EXPECT_EQ(error_of_command("set_l2_depth", {{"depth", depth}}), "<ok: null>");
  ASSERT_EQ(error_of_command("toggle_depth_off"), "<ok: null>");
  ASSERT_EQ(error_of_command("toggle_depth_on"), "<ok: null>");
  ASSERT_EQ(error_of_command("disconnect_l2"), "<ok: null>");

  // Each depth change starts the session again: the teardown unsubscribes, the connect subscribes.
  const std::vector<std::string> again{"depth-", "tas-", "depth+", "tas+", "quotes"};
  std::vector<std::string> expected{"depth+", "tas+", "quotes"};
  for (int i = 0; i < 3; ++i) expected.insert(expected.end(), again.begin(), again.end());
  expected.insert(expected.end(), {"depth-", "depth+", "depth-", "tas-"});
  EXPECT_EQ(subscriptions(), expected);

  const std::string connected =
      R"(l2-connection-status {"connected":true,"symbol":"AAPL","protocol":"broker","level":"l2"})";
  EXPECT_EQ(market_depth_events(),
            (std::vector<std::string>{kConnecting, connected, R"(depth-status "Maximum depth is 30 levels")",
                                      kConnecting, connected, kConnecting, connected, kConnecting, connected,
                                      R"(depth-toggle {"level":"l1"})", R"(depth-toggle {"level":"l2"})",
                                      R"(l2-connection-status {"connected":false,"symbol":"AAPL","protocol":null})"}));
  for (const char* depth : {"30", "10", "20"}) {
    EXPECT_TRUE(log.shows(std::string("info Reconnecting L2 for AAPL with new depth ") + depth + "\n")) << depth;
  }
  EXPECT_EQ(state->market_depth.blocking_lock()->l2_depth, 20u);
  expect_nothing_running(*state->market_depth.blocking_lock());
}

// The symbol box whose level-2 connect fails (here the tunnel, which needs a key none is stored for) falls back to
// DXtrade's own depth and time and sales: the server is asked for them, the page is told that the broker is the
// source, and its ladder and prints reach the page.
TEST_F(DxTradeFeedEndToEndTest, TheSymbolBoxFallsBackToTheBrokersDepthAndPrints) {
  ASSERT_TRUE(command("connect_broker")) << "connect";
  {
    auto config = state->config.blocking_lock();
    config->l2.market_data_source = "ibkr";
    config->l2.protocol = "quic-tunnel";
  }
  ASSERT_EQ(error_of_command("connect_symbol", {{"symbol", "aapl"}}), "<ok: null>");
  EXPECT_EQ(subscriptions(), (std::vector<std::string>{"depth+", "tas+", "quotes"}));
  EXPECT_EQ(market_depth_events(),
            (std::vector<std::string>{
                kConnecting, R"(l2-connection-status {"connected":false,"level":null,"protocol":null,"symbol":"AAPL"})",
                R"(l2-connection-status {"connected":true,"symbol":"AAPL","protocol":"broker","level":"l2"})"}));
  ASSERT_TRUE(testkit::eventually([&] {
    auto last = sink->last("depth-update");
    return last && nlohmann::json::parse(last->payload)["bids"].size() == 1;
  }));
  ASSERT_TRUE(testkit::eventually([&] { return sink->count("trade-update") > 0; }));
  EXPECT_EQ(nlohmann::json::parse(sink->last("trade-update")->payload)["price"], 10.6);
}

// The broker feed is told connected only while the broker is: a session started before the broker connects, the
// broker disconnected, and a new connect, whose connection is asked for the symbol's data again.
TEST_F(DxTradeFeedEndToEndTest, TheBrokersLossAndReturnReachThePageAndItsNewConnectionIsSubscribed) {
  state->config.blocking_lock()->l2.market_data_source = "broker";
  const std::string disconnected =
      R"(l2-connection-status {"connected":false,"symbol":"AAPL","protocol":"broker","level":"l2"})";
  const std::string connected =
      R"(l2-connection-status {"connected":true,"symbol":"AAPL","protocol":"broker","level":"l2"})";
  const auto told = [&](const std::vector<std::string>& events) {
    return testkit::eventually([&] { return market_depth_events() == events; });
  };
  const std::vector<std::string> subscribed{"depth+", "tas+", "quotes"};

  ASSERT_EQ(error_of_command("connect_l2", {{"symbol", "AAPL"}, {"depth", 10}}), "<ok: null>");
  EXPECT_EQ(market_depth_events(), (std::vector<std::string>{kConnecting, disconnected}));
  EXPECT_EQ(subscriptions(), std::vector<std::string>{});

  ASSERT_TRUE(command("connect_broker")) << "connect";
  ASSERT_TRUE(told({kConnecting, disconnected, connected})) << ::testing::PrintToString(market_depth_events());
  EXPECT_TRUE(testkit::eventually([&] { return subscriptions() == subscribed; }));
  ASSERT_TRUE(testkit::eventually([&] { return sink->count("depth-update") > 0; }));

  // The trader disconnects the broker (its loss under the session is the same change of the broker link, seen
  // in the real window against the stand).
  ASSERT_EQ(error_of_command("disconnect_broker"), "<ok: null>");
  ASSERT_TRUE(told({kConnecting, disconnected, connected, disconnected}))
      << ::testing::PrintToString(market_depth_events());

  const auto drawn = sink->count("depth-update");
  ASSERT_TRUE(command("connect_broker")) << "connect again";
  ASSERT_TRUE(told({kConnecting, disconnected, connected, disconnected, connected}))
      << ::testing::PrintToString(market_depth_events());
  std::vector<std::string> twice = subscribed;
  twice.insert(twice.end(), subscribed.begin(), subscribed.end());
  EXPECT_TRUE(testkit::eventually([&] { return subscriptions() == twice; }))
      << ::testing::PrintToString(subscriptions());
  EXPECT_TRUE(testkit::eventually([&] { return sink->count("depth-update") > drawn; }));
}

}  // namespace
}  // namespace orvane::app::testing
