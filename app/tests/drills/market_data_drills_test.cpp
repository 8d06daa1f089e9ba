// The market-data service failing under a connected level-2 session, over QUIC and over the websocket: it
// goes silent and comes back, or drops the connection. The session is never torn down by it: the ladder
// moves again once the service does, the page hears of a dropped connection and of the new one, and the app
// answers the page all along.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "drills/drill_fixture.hpp"
#include "testkit/market_data/ws_market_data_service.hpp"
#include "testkit/quic/fake_market_data_service.hpp"

namespace orvane::app::testing {
namespace {

namespace kit = testkit::kit;
using namespace std::chrono_literals;

// A market that keeps moving: a new best bid every 20 ms for well past any drill.
constexpr int kMoves = 2000;

// One face of the service, as the drills set its faults off.
struct Service {
  std::string protocol;
  std::string url;
  std::function<void()> go_silent;
  std::function<void()> come_back;
  std::function<void()> drop_clients;
  std::function<std::size_t()> connections;
  std::shared_ptr<void> keep;  // the fake itself
};

// Both fakes name their faults alike.
template <class Fake>
Service face_of(std::string protocol, std::shared_ptr<Fake> fake) {
  return {std::move(protocol),
          fake->url(),
          [fake] { fake->go_silent(); },
          [fake] { fake->come_back(); },
          [fake] { fake->drop_clients(); },
          [fake] { return fake->connection_count(); },
          fake};
}

Service quic_service(runtime::Runtime& rt, const testkit::TestCa& ca) {
  testkit::FakeConnectionScript script;
  for (int i = 0; i < kMoves; ++i) {
    script.frames.push_back(
        testkit::FakeFrame::depth(0, "bid", 10.0 + i * 0.01, 100, testkit::FakeFrame::Via::Stream));
  }
  script.interval = 20ms;
  auto started = testkit::FakeMarketDataService::start(rt, ca, {script});
  EXPECT_TRUE(started) << (started ? "" : started.error());
  return face_of("quic", std::make_shared<testkit::FakeMarketDataService>(std::move(*started)));
}

Service ws_service(const testkit::TestCa& ca) {
  testkit::WsServiceScript script{{testkit::WsAwaitCommand{"subscribe"}}};
  for (int i = 0; i < kMoves; ++i) {
    script.steps.emplace_back(testkit::WsServiceFrame::depth(0, "bid", 10.0 + i * 0.01, 100));
    script.steps.emplace_back(testkit::WsPause{20ms});
  }
  return face_of("ws", std::make_shared<testkit::WsMarketDataService>(std::vector<testkit::WsServiceScript>{script},
                                                                    kit::ServerTls::from(ca.server())));
}

class MarketDataDrillTest : public DrillTest {
 protected:
  std::vector<Service> services_under_test() { return {quic_service(rt, ca()), ws_service(ca())}; }

  void connect(const Service& service) {
    use_market_data(service.protocol, service.url);
    sink->clear();
    ASSERT_EQ(error_of(call("connect_l2", {{"symbol", "AAPL"}, {"depth", 10}})), kOk);
    ASSERT_TRUE(ladder_moves_past(0)) << "no depth-update at all";
  }
  // What "l2-connection-status" said, in order.
  std::vector<bool> statuses() const {
    std::vector<bool> out;
    for (const auto& e : sink->events_named("l2-connection-status")) {
      const auto status = nlohmann::json::parse(e.payload);
      // The connect's own word that the session before it has gone.
      if (status.value("connecting", false)) continue;
      out.push_back(status["connected"] == true);
    }
    return out;
  }
  // The page was never told the session went down, and it is still answered.
  void expect_session_kept() {
    for (const auto& e : sink->events_named("l2-connection-status")) {
      const auto status = nlohmann::json::parse(e.payload);
      if (status.value("connecting", false)) continue;
      EXPECT_EQ(status["connected"], true) << e.payload;
    }
    expect_responsive(false);
  }
};

TEST_F(MarketDataDrillTest, AServiceThatGoesSilentIsFollowedAgainWhenItComesBack) {
  for (auto& service : services_under_test()) {
    SCOPED_TRACE(service.protocol);
    connect(service);
    service.go_silent();
    const auto quiet = ladder_settled();
    ASSERT_TRUE(quiet) << "the ladder still moves";
    expect_session_kept();
    service.come_back();
    EXPECT_TRUE(ladder_moves_past(*quiet));
    EXPECT_EQ(service.connections(), 1u);
    EXPECT_EQ(error_of(call("disconnect_l2")), kOk);
  }
}

TEST_F(MarketDataDrillTest, ADroppedConnectionIsMadeAgainAndTheLadderMovesOn) {
  for (auto& service : services_under_test()) {
    SCOPED_TRACE(service.protocol);
    connect(service);
    const auto before = ladder_updates();
    service.drop_clients();
    // The client's own wait before it connects again (3 s QUIC, 5 s websocket) fits in the drill's limit.
    ASSERT_TRUE(testkit::eventually([&] { return service.connections() >= 2; }, kToldWithin));
    EXPECT_TRUE(ladder_moves_past(before));
    // Meanwhile the page was told the truth: no connection while the client waited, then the new one.
    ASSERT_TRUE(testkit::eventually([&] { return statuses().size() == 3; }, kToldWithin));
    EXPECT_EQ(statuses(), (std::vector<bool>{true, false, true}));
    expect_responsive(false);
    EXPECT_EQ(error_of(call("disconnect_l2")), kOk);
  }
}

// The websocket client puts the path and query in its handshake's request line: a line break in the saved
// address would add a header of its choosing, with the key after it. The connect answers which setting to mend.
TEST_F(MarketDataDrillTest, AWebsocketAddressHoldingALineBreakIsRefusedAndNothingIsSent) {
  testkit::WsMarketDataService service({}, kit::ServerTls::from(ca().server()));
  const std::string saved = service.url() + "\r\nX-Injected: path";
  use_market_data("ws", saved);
  EXPECT_EQ(error_of(call("connect_l2", {{"symbol", "AAPL"}, {"depth", 10}})),
            "The market-data websocket URL (l2.remote) holds a carriage return (0x0D) at position " +
                std::to_string(service.url().size() + 1) + "; nothing was sent");
  EXPECT_EQ(service.connection_count(), 0u);
}

}  // namespace
}  // namespace orvane::app::testing
