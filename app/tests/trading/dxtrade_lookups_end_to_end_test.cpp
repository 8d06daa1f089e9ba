// The DXtrade client through the app's own commands against the fake server and its locate desk: connect_broker,
// the symbol search with the page's text encoded on its way out, and short locates requested, accepted, declined
// and refused, with the "short-locate-update" events the desk's pushes turn into.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/commands/command_registrar.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/trading/broker_connection.hpp"
#include "app/trading/trading_desk_commands.hpp"
#include "testkit/dxtrade/fake_locate_desk.hpp"
#include "trading/dxtrade_app_fixture.hpp"

namespace orvane::app::testing {
namespace {

using testkit::dxtrade::FakeLocateDesk;

// The server's suggestions: one stock, named like the query the search test types.
kit::Reply suggestions(const kit::RecordedRequest&) {
  return kit::Reply::text(200, R"({"root":{"suggests":[{"id":101,"name":"BRK B&C","description":"Berkshire B&C",)"
                               R"("type":"STOCK","exchange":"NYSE","tickSize":0.01}]}})");
}

class DxTradeLookupsEndToEndTest : public DxTradeAppTest {
 protected:
  void SetUp() override {
    DxTradeAppTest::SetUp();
    EXPECT_TRUE(register_group(dispatcher, register_broker_connection_commands, *services_override));
    EXPECT_TRUE(register_group(dispatcher, register_trading_desk_commands));
    dispatcher.manage(state);
    dispatcher.manage<core::EventSink>(sink);
  }

  void TearDown() override {
    // The connection belongs to the dispatcher's commands; its stream loop and order log end before the checks.
    (void)command("disconnect_broker");
    // The reader thread closes its socket at its next tick; the server stops only after that.
    EXPECT_TRUE(server.wait_for_push_ended(server.requests_to("/client/connector").size()));
    DxTradeAppTest::TearDown();
  }

  Answer command(std::string_view name, nlohmann::json args = nlohmann::json::object()) {
    return call(dispatcher, name, std::move(args));
  }

  // The "short-locate-update" payloads of one request id, in the order the page received them.
  std::vector<nlohmann::json> updates_of(const std::string& id) {
    std::vector<nlohmann::json> out;
    for (const auto& e : sink->events()) {
      if (e.name != "short-locate-update") continue;
      auto payload = payload_of(e);
      if (payload["id"] == id) out.push_back(std::move(payload));
    }
    return out;
  }
  std::vector<std::string> statuses_of(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& u : updates_of(id)) out.push_back(u["status"].get<std::string>());
    return out;
  }

  FakeLocateDesk desk{server, {.account_id = "D1", .rate_per_share = 0.02, .no_borrow = {"GME"}}};
  Dispatcher dispatcher{rt};
};

TEST_F(DxTradeLookupsEndToEndTest, SearchFindsWhatThePageTypedEncoded) {
  server.on("GET", "/api/suggest/multiasset", suggestions);
  ASSERT_TRUE(command("connect_broker")) << "connect";

  auto found = command("search_symbol", {{"query", "brk b&c"}});
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ((*found)["symbol"], "BRK B&C");
  EXPECT_EQ((*found)["description"], "Berkshire B&C");
  const auto sent = server.requests_to("/api/suggest/multiasset");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target,
            "/api/suggest/multiasset?text=BRK%20B%26C&instrumentTypes=STOCK&instrumentTypes=ETF&groupBy=NONE");
  EXPECT_EQ(sent[0].header("X-CSRF-Token"), "csrf-0");

  // A text that fails the page-text check never reaches the server.
  auto refused = command("search_symbol", {{"query", "AA\nPL"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Invalid query: control characters are not allowed");
  EXPECT_EQ(server.requests_to("/api/suggest/multiasset").size(), 1u);
  EXPECT_TRUE(server.requests_to("/api/instruments/info").empty());
}

TEST_F(DxTradeLookupsEndToEndTest, ALocateIsOfferedAcceptedOrDeclined) {
  ASSERT_TRUE(command("connect_broker")) << "connect";
  // The desk's destinations came with the connect.
  ASSERT_TRUE(testkit::eventually([&] { return sink->count("short-locate-destinations") >= 1; }));

  auto requested = command("request_short_locate", {{"symbol", "aapl"}, {"quantity", 300}, {"destination", "LOCATE1"}});
  ASSERT_TRUE(requested) << requested.error();
  EXPECT_EQ(*requested, nullptr);
  EXPECT_EQ(server.requests_to("/api/shortlocate/issue").at(0).target,
            "/api/shortlocate/issue?accountId=D1&symbol=AAPL&quantity=300");
  ASSERT_TRUE(testkit::eventually([&] { return statuses_of("5001").size() >= 2; }));
  EXPECT_EQ(statuses_of("5001"), (std::vector<std::string>{"PENDING", "QUOTED"}));
  const auto offer = updates_of("5001").back();
  EXPECT_EQ(offer["symbol"], "AAPL");
  EXPECT_EQ(offer["requestedQuantity"], 300);
  EXPECT_EQ(offer["destination"], "LOCATE1");
  EXPECT_EQ(offer["quote"]["availableQuantity"], 300);
  EXPECT_DOUBLE_EQ(offer["quote"]["ratePerShare"].get<double>(), 0.02);
  EXPECT_DOUBLE_EQ(offer["quote"]["totalCost"].get<double>(), 6.0);

  auto accepted = command("accept_short_locate", {{"locateId", "5001"}});
  ASSERT_TRUE(accepted) << accepted.error();
  ASSERT_TRUE(testkit::eventually([&] { return statuses_of("5001").size() >= 3; }));
  EXPECT_EQ(statuses_of("5001").back(), "ACCEPTED");

  ASSERT_TRUE(command("request_short_locate", {{"symbol", "tsla"}, {"quantity", 50}, {"destination", "LOCATE2"}}));
  ASSERT_TRUE(testkit::eventually([&] { return statuses_of("5002").size() >= 2; }));
  auto declined = command("decline_short_locate", {{"locateId", "5002"}});
  ASSERT_TRUE(declined) << declined.error();
  ASSERT_TRUE(testkit::eventually([&] { return statuses_of("5002").size() >= 3; }));
  EXPECT_EQ(statuses_of("5002"), (std::vector<std::string>{"PENDING", "QUOTED", "DECLINED"}));

  // The snapshot holds each request once, in its last state.
  ASSERT_TRUE(testkit::eventually([&] {
    auto s = snapshot();
    if (!s || s->short_locate_requests.size() != 2) return false;
    std::map<std::string, core::ShortLocateStatus> by_id;
    for (const auto& r : s->short_locate_requests) by_id[r.id] = r.status;
    return by_id == std::map<std::string, core::ShortLocateStatus>{{"5001", core::ShortLocateStatus::Accepted},
                                                                   {"5002", core::ShortLocateStatus::Declined}};
  }));
  EXPECT_EQ(*command("disconnect_broker"), nullptr);
}

TEST_F(DxTradeLookupsEndToEndTest, TheDesksRefusalsAreTheCommandsAnswers) {
  ASSERT_TRUE(command("connect_broker")) << "connect";
  struct Case {
    const char* command;
    nlohmann::json args;
    std::string error;
  };
  const std::vector<Case> cases{
      // A refusal in a 200 answer is not a locate under way.
      {"request_short_locate",
       {{"symbol", "gme"}, {"quantity", 100}, {"destination", "LOCATE1"}},
       "HTTP error: Short locate issue rejected: No shares available to borrow for GME"},
      {"request_short_locate",
       {{"symbol", "aapl"}, {"quantity", 20000}, {"destination", "LOCATE1"}},
       "HTTP error: Short locate issue rejected: Requested quantity exceeds available 10000"},
      {"accept_short_locate", {{"locateId", "9999"}}, "HTTP error: REJECTED: Unknown short locate order 9999"},
      {"decline_short_locate", {{"locateId", "9 9&x"}}, "HTTP error: REJECTED: Unknown short locate order 9 9&x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(error_of(command(c.command, c.args)), c.error);
  }
  EXPECT_EQ(server.requests_to("/api/shortlocate/decline").at(0).target,
            "/api/shortlocate/decline?accountId=D1&locateId=9%209%26x");
  EXPECT_TRUE(desk.pushed().empty()) << "nothing was under way";
  EXPECT_EQ(sink->count("short-locate-update"), 0u);
}

}  // namespace
}  // namespace orvane::app::testing
