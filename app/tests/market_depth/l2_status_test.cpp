// What a page that starts while a market-depth session runs is told of it: the word the pages already open were
// last given, whichever path gave it, and the book again when the session is connected.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "market_depth/forwarder_fixture.hpp"
#include "market_depth/source_fakes.hpp"

namespace orvane::app {
namespace {

class L2StatusTest : public testing::SessionCommandsTest {
 protected:
  std::string status() {
    auto answer = call("get_l2_status");
    return answer ? answer->dump() : "error: " + answer.error();
  }
  // The last "l2-connection-status" as the open pages read it (an absent key as null), with the level of a
  // later "depth-toggle".
  std::string last_word() {
    nlohmann::ordered_json word = nullptr;
    for (const auto& e : sink->events()) {
      const auto payload = nlohmann::json::parse(e.payload);
      const auto field = [&](const char* key) { return payload.value(key, nlohmann::json(nullptr)); };
      if (e.name == "l2-connection-status") {
        word = {{"connected", field("connected")},
                {"symbol", field("symbol")},
                {"protocol", field("protocol")},
                {"level", field("level")}};
      } else if (e.name == "depth-toggle" && word.is_object()) {
        word["level"] = field("level");
      }
    }
    return word.dump();
  }
  void connect(const std::string& source, const std::string& protocol, const std::string& symbol) {
    configure(source, protocol);
    (void)call("connect_l2", {{"symbol", symbol}, {"depth", 10}});
  }
};

TEST_F(L2StatusTest, AStartingPageIsToldTheWordTheOpenPagesHad) {
  EXPECT_EQ(status(), "null");
  struct Step {
    const char* what;
    std::function<void()> run;
    std::string expected;
  };
  const std::vector<Step> steps{
      {"a QUIC session", [&] { connect("ibkr", "quic", "AAPL"); },
       R"({"connected":true,"symbol":"AAPL","protocol":"quic","level":"l2"})"},
      {"its depth off", [&] { (void)call("toggle_depth_off"); },
       R"({"connected":true,"symbol":"AAPL","protocol":"quic","level":"l1"})"},
      {"a websocket session of another symbol", [&] { connect("ibkr", "ws", "MSFT"); },
       R"({"connected":true,"symbol":"MSFT","protocol":"ws","level":"l2"})"},
      {"the session ended", [&] { (void)call("disconnect_l2"); },
       R"({"connected":false,"symbol":"MSFT","protocol":null,"level":null})"},
      {"the broker feed, no broker connected", [&] { connect("broker", "quic", "TSLA"); },
       R"({"connected":false,"symbol":"TSLA","protocol":"broker","level":"l2"})"},
      {"a connect that fails",
       [&] {
         fakes.fail_clients("service unreachable");
         connect("ibkr", "quic", "AAPL");
       },
       R"({"connected":false,"symbol":"AAPL","protocol":null,"level":null})"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.run();
    EXPECT_EQ(status(), step.expected);
    EXPECT_EQ(last_word(), step.expected);
  }
}

// A page that starts while a session's source is still starting is told so, as the open pages were: the symbol,
// nothing connected yet, and "connecting", so it shows the connect running rather than a session that failed.
TEST_F(L2StatusTest, AStartingPageIsToldASessionIsConnecting) {
  configure("ibkr", "quic-tunnel");
  auto gate = fakes.gate_tunnel();
  auto connecting = start_call("connect_l2", {{"symbol", "AAPL"}, {"depth", 10}});
  ASSERT_TRUE(testkit::eventually([&] { return fakes.tunnel_starts() == 1; }));
  EXPECT_EQ(status(), R"({"connected":false,"symbol":"AAPL","protocol":null,"level":null,"connecting":true})");
  gate->set_value();
  EXPECT_EQ(answered(connecting), kOk);
  EXPECT_EQ(status(), R"({"connected":true,"symbol":"AAPL","protocol":"quic-tunnel","level":"l2"})");
}

// The page that asks empties its ladder on the answer as it would on the event; the market may stay quiet for a
// while, so the book it has goes out again of itself.
TEST_F(L2StatusTest, AConnectedSessionSendsItsBookAgain) {
  connect("ibkr", "quic", "AAPL");
  fakes.client(0)->with_channels(
      [](depthscope::ClientChannels& ch) { ASSERT_TRUE(ch.depth_tx.try_send(testing::bid(0, 10.0, 100))); });
  // Drawn once; with nothing new in the book no redraw goes out of itself.
  ASSERT_TRUE(testkit::eventually([&] { return sink->count("depth-update") > 0; }));
  sink->clear();
  EXPECT_EQ(status(), R"({"connected":true,"symbol":"AAPL","protocol":"quic","level":"l2"})");
  ASSERT_TRUE(testkit::eventually([&] { return sink->count("depth-update") > 0; }));
  EXPECT_EQ(nlohmann::json::parse(sink->last("depth-update")->payload)["bids"].size(), 1u);
}

}  // namespace
}  // namespace orvane::app
