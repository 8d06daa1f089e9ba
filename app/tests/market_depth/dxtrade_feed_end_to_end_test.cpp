// The broker feed of a DXtrade connection end to end: connect_broker against the fake DXtrade server, then the
// market-depth commands in broker-feed mode. Every session change goes to the server as subscriptions, and what
// the server pushes for the symbol reaches the ladder and time and sales through the broker's stream.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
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

// A server that holds its answers: each request that passes `hold` waits until open() (or, so that no test
// hangs on it, a limit shorter than the client's request time-out), and says whether it was let through.
class AnswerGate {
 public:
  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }
  bool hold() {
    std::unique_lock lock(mutex_);
    if (open_) return true;
    ++held_;
    if (opened_.wait_for(lock, std::chrono::seconds(8), [&] { return open_; })) return true;
    ++timed_out_;
    return false;
  }
  std::size_t held() const {
    std::lock_guard lock(mutex_);
    return held_;
  }
  std::size_t timed_out() const {
    std::lock_guard lock(mutex_);
    return timed_out_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = true;
  std::size_t held_ = 0;
  std::size_t timed_out_ = 0;
};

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
      if (!gate.hold()) return kit::Reply::text(504, "held too long");
      if (r.body.find(R"("symbolsToAdd":[{)") != std::string::npos) {
        if (refused == kDepthPath) return kit::Reply::text(503, "Service Unavailable");
        outbox.push(push_frame({push_message("LADDER", kLadder, "D1")}));
      }
      return kit::Reply::text(200, "{}");
    });
    server.on("PUT", kTimeAndSalesPath, [this](const kit::RecordedRequest& r) {
      if (!gate.hold()) return kit::Reply::text(504, "held too long");
      if (r.body.find(R"("symbolsToAdd":["AAPL"])") != std::string::npos) {
        if (refused == kTimeAndSalesPath) return kit::Reply::text(503, "Service Unavailable");
        outbox.push(push_frame({push_message("TIME_AND_SALE", kPrints, "D1")}));
        ++prints_pushed;
      }
      return kit::Reply::text(200, "{}");
    });
    server.on("PUT", "/api/instruments/subscribeInstrumentSymbols", acknowledge);
    // The symbol's last subscription: answered once the app has had the book and prints pushed before it, so
    // that the book reaches the app before the subscription's outcome does, as a quiet market has it.
    server.on("PUT", "/api/marketdata", [this](const kit::RecordedRequest&) {
      // A session's volume figures start at 0: its first print has been taken once they are not.
      if (prints_pushed.load() > 0) {
        (void)testkit::eventually([&] { return state->market_depth.blocking_lock()->vwap_volume_sum > 0; },
                                  std::chrono::seconds(5));
      }
      return kit::Reply::text(200, "{}");
    });

    EXPECT_TRUE(register_group(dispatcher, register_broker_connection_commands, *services_override));
    // The broker feed starts no client of its own and reads no key.
    EXPECT_TRUE(register_group(dispatcher, register_market_depth_commands,
                               MarketDataSources{.load_api_key = [] { return std::optional<std::string>(); }}));
    dispatcher.manage(state);
    dispatcher.manage<core::EventSink>(sink);
  }
  void TearDown() override {
    gate.open();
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

  // The ladder as the page shows it after the events so far: each "l2-connection-status" empties it, each
  // "depth-update" fills it.
  std::optional<nlohmann::json> ladder_shown() const {
    std::optional<nlohmann::json> shown;
    for (const auto& e : sink->events()) {
      if (e.name == "l2-connection-status") shown.reset();
      if (e.name == "depth-update") shown = nlohmann::json::parse(e.payload);
    }
    return shown;
  }
  bool shows_the_book() const {
    const auto shown = ladder_shown();
    return shown && (*shown)["bids"].size() == 1 && (*shown)["bids"][0]["price"] == 10.5;
  }
  std::string last_word() const {
    auto last = sink->last("l2-connection-status");
    return last ? last->payload : "none";
  }
  bool ever_told_connected() const {
    for (const auto& e : sink->events()) {
      if (e.name == "l2-connection-status" && nlohmann::json::parse(e.payload)["connected"] == true) return true;
    }
    return false;
  }

  PushOutbox outbox;
  Dispatcher dispatcher{rt};
  AnswerGate gate;
  // The path whose subscribe the server refuses with 503, if any.
  std::string refused;
  // Prints pushed: set when the server has pushed any.
  std::atomic<int> prints_pushed{0};
};

TEST_F(DxTradeFeedEndToEndTest, TheSessionMovesTheServersSubscriptionsAndItsPushesReachThePage) {
  testkit::CapturedLog log("orvane2::l2_cmds", 256);
  ASSERT_TRUE(command("connect_broker")) << "connect";
  state->config.blocking_lock()->l2.market_data_source = "broker";

  ASSERT_EQ(error_of_command("connect_l2", {{"symbol", " aapl"}, {"depth", 10}}), "<ok: null>");
  ASSERT_TRUE(testkit::eventually([&] { return subscriptions().size() == 3; }));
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
  // Each reconnect is told connected once the broker has answered its subscriptions, beside the command.
  const std::string live = R"({"connected":true,"symbol":"AAPL","protocol":"broker","level":"l2"})";
  for (const int depth : {30, 5, 20}) {
    EXPECT_EQ(error_of_command("set_l2_depth", {{"depth", depth}}), "<ok: null>");
    EXPECT_TRUE(testkit::eventually([&] { return last_word() == live; })) << depth << ": " << last_word();
  }
  ASSERT_EQ(error_of_command("toggle_depth_off"), "<ok: null>");
  ASSERT_EQ(error_of_command("toggle_depth_on"), "<ok: null>");
  ASSERT_EQ(error_of_command("disconnect_l2"), "<ok: null>");

  // Each depth change starts the session again: the teardown unsubscribes, the connect subscribes.
  const std::vector<std::string> again{"depth-", "tas-", "depth+", "tas+", "quotes"};
  std::vector<std::string> expected{"depth+", "tas+", "quotes"};
  for (int i = 0; i < 3; ++i) expected.insert(expected.end(), again.begin(), again.end());
  expected.insert(expected.end(), {"depth-", "depth+", "depth-", "tas-"});
  EXPECT_TRUE(testkit::eventually([&] { return subscriptions() == expected; }))
      << ::testing::PrintToString(subscriptions());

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
  const std::vector<std::string> told{
      kConnecting, R"(l2-connection-status {"connected":false,"level":null,"protocol":null,"symbol":"AAPL"})",
      R"(l2-connection-status {"connected":true,"symbol":"AAPL","protocol":"broker","level":"l2"})"};
  EXPECT_TRUE(testkit::eventually([&] { return market_depth_events() == told; }))
      << ::testing::PrintToString(market_depth_events());
  EXPECT_EQ(subscriptions(), (std::vector<std::string>{"depth+", "tas+", "quotes"}));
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

// The server sends its book once, when depth is subscribed, and nothing after it in a quiet market: that book
// comes before the subscription's outcome, so before the word that the feed is connected, which empties the
// page's ladder. The page still shows it, on the first connect and on a new connection of the broker.
TEST_F(DxTradeFeedEndToEndTest, TheBooksOnlyPushStandsOnThePageAfterTheConnectedWord) {
  ASSERT_TRUE(command("connect_broker")) << "connect";
  state->config.blocking_lock()->l2.market_data_source = "broker";
  const std::string connected = R"({"connected":true,"symbol":"AAPL","protocol":"broker","level":"l2"})";

  ASSERT_EQ(error_of_command("connect_l2", {{"symbol", "AAPL"}, {"depth", 10}}), "<ok: null>");
  ASSERT_TRUE(testkit::eventually([&] { return last_word() == connected; })) << last_word();
  EXPECT_TRUE(testkit::eventually([&] { return shows_the_book(); }))
      << (ladder_shown() ? ladder_shown()->dump() : "an empty ladder");

  ASSERT_EQ(error_of_command("disconnect_broker"), "<ok: null>");
  ASSERT_TRUE(testkit::eventually([&] { return last_word() != connected; })) << last_word();
  EXPECT_FALSE(ladder_shown().has_value());
  ASSERT_TRUE(command("connect_broker")) << "connect again";
  ASSERT_TRUE(testkit::eventually([&] { return last_word() == connected; })) << last_word();
  EXPECT_TRUE(testkit::eventually([&] { return shows_the_book(); }))
      << (ladder_shown() ? ladder_shown()->dump() : "an empty ladder");
}

// A feed whose depth the broker refuses is never shown live; the refusal reaches the status line. One whose time
// and sales alone is refused shows its book, and says which data will not come.
TEST_F(DxTradeFeedEndToEndTest, ARefusedDepthSubscriptionIsNeverToldConnectedAndItsFailureIsTold) {
  ASSERT_TRUE(command("connect_broker")) << "connect";
  state->config.blocking_lock()->l2.market_data_source = "broker";
  const std::string url = server.base_url();
  struct Case {
    const char* refused;
    bool live;
    std::string told;
  };
  const Case cases[] = {
      {kDepthPath, false, "AAPL: HTTP error: Depth subscription failed: HTTP 503 from " + url + kDepthPath},
      {kTimeAndSalesPath, true,
       "AAPL: HTTP error: Time and sales subscription failed: HTTP 503 from " + url + kTimeAndSalesPath},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refused);
    refused = c.refused;
    prints_pushed = 0;
    sink->clear();
    ASSERT_EQ(error_of_command("connect_l2", {{"symbol", "AAPL"}, {"depth", 10}}), "<ok: null>");
    ASSERT_TRUE(testkit::eventually([&] { return sink->count("depth-status") > 0; }));
    const auto told = nlohmann::json::parse(sink->last("depth-status")->payload).get<std::string>();
    EXPECT_EQ(told.substr(0, told.find('?')), c.told);
    const auto status = command("get_l2_status");
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["connected"], c.live) << status->dump();
    EXPECT_EQ(ever_told_connected(), c.live) << ::testing::PrintToString(market_depth_events());
    EXPECT_EQ(state->market_depth.connection_word.last()->status.connected, c.live);
  }
}

// DXtrade stalls its subscription answers: a symbol switch takes the new symbol at once (the session, its word,
// the book) and answers, while the old symbol's unsubscribe and the new one's subscribe wait at the broker in
// their order; the page hears "connecting" for the new symbol, never "connected", until the broker answers.
TEST_F(DxTradeFeedEndToEndTest, ASymbolSwitchDoesNotWaitOnAStalledBroker) {
  ASSERT_TRUE(command("connect_broker")) << "connect";
  state->config.blocking_lock()->l2.market_data_source = "broker";
  ASSERT_EQ(error_of_command("connect_symbol", {{"symbol", "AAPL"}}), "<ok: null>");
  ASSERT_TRUE(testkit::eventually([&] { return shows_the_book(); }));
  const auto before = subscriptions();

  gate.close();
  ASSERT_EQ(error_of_command("connect_symbol", {{"symbol", "msft"}}), "<ok: null>");
  EXPECT_EQ(gate.timed_out(), 0u) << "the answer came once the broker gave up";
  // The old symbol's unsubscribe waits at the server; the new symbol's subscribe waits behind it.
  EXPECT_TRUE(testkit::eventually([&] { return gate.held() == 1; }));
  EXPECT_EQ(last_word(), R"({"connected":false,"connecting":true,"level":null,"protocol":null,"symbol":"MSFT"})");
  {
    auto session = state->market_depth.blocking_lock();
    EXPECT_EQ(session->l2_symbol, "MSFT");
    EXPECT_EQ(session->order_book.symbol, "MSFT");
  }
  const auto status = command("get_l2_status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->dump(), R"({"connected":false,"symbol":"MSFT","protocol":null,"level":null,"connecting":true})");

  gate.open();
  const std::string connected = R"({"connected":true,"symbol":"MSFT","protocol":"broker","level":"l2"})";
  ASSERT_TRUE(testkit::eventually([&] { return last_word() == connected; })) << last_word();
  auto expected = before;
  expected.insert(expected.end(), {"depth-", "tas-", "depth+", "tas+", "quotes"});
  EXPECT_EQ(subscriptions(), expected);
}

}  // namespace
}  // namespace orvane::app::testing
