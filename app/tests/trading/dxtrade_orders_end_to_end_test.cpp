// Order entry, cancel and close with the real DXtrade client through the app's own commands against the fake
// DXtrade server: what the page sends reaches the server's order calls byte for byte, and what the server
// pushes in answer reaches "state-update" and the order log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "trading/dxtrade_app_fixture.hpp"

namespace orvane::app::testing {
namespace {

using testkit::dxtrade::account_switched_message;
using testkit::dxtrade::accounts_message;
using testkit::dxtrade::push_frame;
using testkit::dxtrade::push_message;
using testkit::dxtrade::tracking_frame;

constexpr const char* kTracking = "3b7c2e0a-5d7f-4c1e-9a0b-1f2e3d4c5b6a";
constexpr const char* kOrder = "/api/orders/single";
constexpr const char* kPosition =
    R"([{"uid":"P1","accountId":"D1","positionKey":{"instrumentId":"12345","positionCode":"PC1"},"quantity":10,"symbol":"AAPL"}])";

std::string orders_frame(const std::string& list) {
  return push_frame({push_message("ORDERS", list, "D1")});
}

// The request number is drawn afresh each time: it stands in as "N", the tracking id stays.
std::string without_request_number(const std::string& body) {
  return std::regex_replace(body, std::regex("\"gwt-uid-[0-9]{4}-"), "\"gwt-uid-N-");
}

class DxTradeOrdersEndToEndTest : public DxTradeAppTest {
 protected:
  void SetUp() override {
    DxTradeAppTest::SetUp();
    server.on_push([this](kit::WsPeer& peer, std::size_t) {
      outbox.serve(
          peer,
          {tracking_frame(kTracking),
           push_frame({accounts_message("D1", true),
                       push_message("CMEG_DEFAULT_BROKERAGE_ROUTING", R"({"defaultRoutes":{"D1":{"STOCK":"ARCA"}}})"),
                       push_message("INSTRUMENTS", R"([{"id":12345,"symbol":"AAPL","type":"STOCK"}])")})});
    });
    // The first order call is the new order, the second the close.
    server.on("POST", kOrder, [this](const kit::RecordedRequest&) {
      if (++orders_seen == 1) {
        outbox.push(orders_frame(R"([{"orderId":9001,"orderChainId":"A&B C/+","status":"WORKING","account":"D1"}])"));
        return kit::Reply::text(200, R"({"orderId":9001})");
      }
      outbox.push(orders_frame(
          R"([{"orderId":9001,"status":"CANCELED","account":"D1"},{"orderId":9002,"status":"COMPLETED","account":"D1"}])"));
      return kit::Reply::text(200, R"({"orderId":9002})");
    });
    server.on("DELETE", "/api/orders/cancel", [this](const kit::RecordedRequest&) {
      outbox.push(orders_frame(R"([{"orderId":9001,"status":"CANCELED","account":"D1"}])"));
      return kit::Reply::text(200, "{}");
    });

    serve_page_commands(dispatcher);
  }
  void TearDown() override {
    (void)call(dispatcher, "disconnect_broker");
    DxTradeAppTest::TearDown();
  }

  // The status of an order in the last "state-update" the page received.
  std::optional<std::string> shown_status(const std::string& order_id) {
    nlohmann::json shown;
    for (const auto& e : sink->events()) {
      if (e.name == "state-update") shown = payload_of(e)["state"];
    }
    for (const auto& o : shown.value("orders", nlohmann::json::array())) {
      if (o["orderId"] == order_id) return o["status"].get<std::string>();
    }
    return std::nullopt;
  }
  std::vector<std::string> logged(const std::string& order_id) {
    std::vector<std::string> out;
    if (!std::filesystem::exists(dir.path() / "orders.db")) return out;
    for (const auto& row : read_rows(dir.path() / "orders.db")) {
      if (row["order_id"] == order_id) out.push_back(row["account_id"].value_or("") + " " + row["status"].value_or(""));
    }
    return out;
  }
  std::vector<std::string> order_bodies() {
    std::vector<std::string> out;
    for (const auto& r : server.requests_to(kOrder)) out.push_back(without_request_number(r.body));
    return out;
  }

  // The login's accounts, all paper, with `current` the server's current one, and what the first burst carries.
  void serve_accounts(std::string current, std::vector<std::string> available, std::vector<std::string> burst = {}) {
    state->config.blocking_lock()->account.id = current;
    server.on_push([this, current, available, burst](kit::WsPeer& peer, std::size_t) {
      std::vector<std::string> first{accounts_message(current, available)};
      first.insert(first.end(), burst.begin(), burst.end());
      outbox.serve(peer, {tracking_frame(kTracking), push_frame(first)});
    });
  }
  bool snapshot_on(const std::string& account) {
    return testkit::eventually([&] {
      auto s = snapshot();
      return s && s->current_account_id() == account;
    });
  }
  std::vector<std::string> order_ids() {
    std::vector<std::string> out;
    if (auto s = snapshot()) {
      for (const auto& o : s->orders) out.push_back(o.orderId.value_or(""));
    }
    return out;
  }
  // Everything handed to the order log before this has been written: a marker order pushed now is in orders.db.
  void order_log_caught_up(const std::string& account, const std::string& marker) {
    outbox.push(push_frame({push_message("ORDERS", R"([{"orderId":)" + marker + R"(,"status":"WORKING"}])", account)}));
    ASSERT_TRUE(testkit::eventually([&] { return logged(marker) == std::vector<std::string>{account + " WORKING"}; }));
  }
  std::string market_order_account() {
    auto placed = call(dispatcher, "place_order",
                       {{"symbol", "AAPL"},
                        {"side", "BUY"},
                        {"orderType", "MARKET"},
                        {"quantity", 1},
                        {"price", nullptr},
                        {"stopPrice", nullptr},
                        {"tif", "DAY"}});
    EXPECT_TRUE(placed) << placed.error();
    const auto checks = server.requests_to("/api/prospectiveMetrics/orders/single");
    const auto orders = server.requests_to(kOrder);
    if (checks.empty() || orders.empty()) return "<no order>";
    const auto check_account = nlohmann::json::parse(checks.back().body).value("accountId", "<none>");
    const auto order_account = nlohmann::json::parse(orders.back().body).value("accountId", "<none>");
    EXPECT_EQ(check_account, order_account) << "the pre-check and the order went by two accounts";
    return order_account;
  }

  PushOutbox outbox;
  std::atomic<int> orders_seen{0};
  Dispatcher dispatcher{rt};
};

TEST_F(DxTradeOrdersEndToEndTest, PlaceCancelAndCloseThroughTheCommands) {
  auto connected = call(dispatcher, "connect_broker");
  ASSERT_TRUE(connected) << connected.error();
  // The connect's refresh takes DXtrade's empty position list, so the position is what the server pushes next.
  outbox.push(push_frame({push_message("POSITIONS", kPosition, "D1")}));
  ASSERT_TRUE(testkit::eventually([&] {
    auto s = snapshot();
    return s && s->positions.size() == 1;
  }));

  auto placed = call(dispatcher, "place_order",
                     {{"symbol", "AAPL"},
                      {"side", "BUY"},
                      {"orderType", "LIMIT"},
                      {"quantity", 10},
                      {"price", 150},
                      {"stopPrice", nullptr},
                      {"tif", "DAY"}});
  ASSERT_TRUE(placed) << placed.error();
  EXPECT_EQ(*placed, R"({"orderId":9001})");
  // The snapshot's instrument gives the leg its id; the route settled at connect is the server's default.
  EXPECT_EQ(
      order_bodies(),
      (std::vector<std::string>{
          R"({"accountId":"D1","additionalParameters":{"DXBRO_ROUTING":"ARCA"},"legs":[{"instrumentId":12345,"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],"limitPrice":150.0,"orderSide":"BUY","orderType":"LIMIT","quantity":10,"requestId":"gwt-uid-N-3b7c2e0a-5d7f-4c1e-9a0b-1f2e3d4c5b6a","timeInForce":"DAY"})"}));
  ASSERT_EQ(server.requests_to("/api/prospectiveMetrics/orders/single").size(), 1u);
  ASSERT_TRUE(testkit::eventually([&] { return shown_status("9001") == "WORKING"; }));

  // The chain id goes into the query encoded, never spliced.
  auto cancelled = call(dispatcher, "cancel_order", {{"orderChainId", "A&B C/+"}});
  ASSERT_TRUE(cancelled) << cancelled.error();
  const auto cancels = server.requests_to("/api/orders/cancel");
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0].target, "/api/orders/cancel?accountId=D1&orderChainId=A%26B%20C%2F%2B");
  ASSERT_TRUE(testkit::eventually([&] { return shown_status("9001") == "CANCELED"; }));

  // Closing the whole long position sells it at market, marked as closing.
  auto closed = call(dispatcher, "close_symbol_position", {{"symbol", "aapl"}, {"fraction", 1.0}, {"price", nullptr}});
  ASSERT_TRUE(closed) << closed.error();
  EXPECT_EQ(*closed, R"({"orderId":9002})");
  ASSERT_EQ(order_bodies().size(), 2u);
  EXPECT_EQ(
      order_bodies()[1],
      R"({"accountId":"D1","additionalParameters":{"DXBRO_ROUTING":"ARCA"},"legs":[{"instrumentId":12345,"positionEffect":"CLOSING","ratioQuantity":1,"symbol":"AAPL"}],"orderSide":"SELL","orderType":"MARKET","quantity":-10,"requestId":"gwt-uid-N-3b7c2e0a-5d7f-4c1e-9a0b-1f2e3d4c5b6a","timeInForce":"DAY"})");
  ASSERT_TRUE(testkit::eventually([&] { return shown_status("9002") == "COMPLETED"; }));

  // Every state the server pushed is a row of its own.
  ASSERT_TRUE(testkit::eventually([&] {
    auto rows = logged("9002");
    return !rows.empty() && rows.back() == "D1 COMPLETED";
  }));
  const auto first = logged("9001");
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.front(), "D1 WORKING");
  EXPECT_THAT(first, ::testing::Contains("D1 CANCELED"));

  // A position closed by its code: the texts travel inside the JSON body, the current account with them.
  server.on("POST", "/api/positions/close", [](const kit::RecordedRequest&) { return kit::Reply::text(200, "{}"); });
  auto by_code = call(dispatcher, "close_position", {{"positionCode", "PC1"}, {"symbol", "A&B C"}});
  ASSERT_TRUE(by_code) << by_code.error();
  const auto closes = server.requests_to("/api/positions/close");
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_THAT(closes[0].body,
              ::testing::StartsWith(
                  R"({"positionKey":{"accountId":"D1","positionCode":"PC1","symbol":"A&B C"},"requestId":"gwt-uid-)"));
}

// The server moves the login's session to another account on its own: the page, the next order and a refresh
// all follow it; the old account's lists are not re-applied, nor logged, under the new one.
TEST_F(DxTradeOrdersEndToEndTest, APushedSwitchMovesOrdersAndTheRefreshToTheNewAccount) {
  serve_accounts("ACC1", {"ACC1", "20002"},
                 {push_message("ORDERS", R"([{"orderId":700101,"orderCode":"OC-700101","instrument":"AAPL","status":"WORKING"}])", "ACC1"),
                  push_message("POSITIONS", R"([{"uid":"p-1","accountId":"ACC1","quantity":5,"symbol":"AAPL"}])", "ACC1")});
  ASSERT_TRUE(call(dispatcher, "connect_broker"));
  ASSERT_TRUE(snapshot_on("ACC1"));
  ASSERT_EQ(order_ids(), std::vector<std::string>{"700101"});

  outbox.push(push_frame({account_switched_message("20002")}));
  ASSERT_TRUE(snapshot_on("20002"));
  ASSERT_TRUE(call(dispatcher, "refresh"));
  auto shown = snapshot();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->current_account_id(), "20002");
  EXPECT_TRUE(shown->orders.empty());
  EXPECT_TRUE(shown->positions.empty());
  order_log_caught_up("20002", "800001");
  EXPECT_THAT(logged("700101"), ::testing::Each(::testing::StartsWith("ACC1 ")));

  EXPECT_EQ(market_order_account(), "20002");
}

// A switch the server refuses, while it reports its session on an account of its own choosing: orders go where
// the server and the page say, not to the account the connection had before.
TEST_F(DxTradeOrdersEndToEndTest, ARefusedSwitchLeavesOrdersOnTheAccountTheServerReports) {
  serve_accounts("ACC2", {"ACC1", "ACC2"});
  std::atomic<int> switches{0};
  server.on("POST", "/api/accounts/switch", [&](const kit::RecordedRequest&) {
    if (++switches == 1) return kit::Reply::text(200, "");  // the connect's own
    outbox.push(push_frame({accounts_message("ACC1", {"ACC1", "ACC2"})}));
    return kit::Reply::text(409, "switch in progress");
  });
  ASSERT_TRUE(call(dispatcher, "connect_broker"));
  ASSERT_TRUE(snapshot_on("ACC2"));

  auto switched = call(dispatcher, "switch_account", {{"accountId", "ACC1"}});
  ASSERT_FALSE(switched);
  EXPECT_THAT(switched.error(), ::testing::HasSubstr("409"));
  ASSERT_TRUE(snapshot_on("ACC1"));
  EXPECT_EQ(market_order_account(), "ACC1");
}

// A switch the server takes, with its report of the switch still to come: the refresh that follows the switch
// finds the snapshot on the old account and must not put the new account's pushed lists under it.
TEST_F(DxTradeOrdersEndToEndTest, TheRefreshAfterASwitchKeepsEachAccountsListsToItself) {
  serve_accounts("ACC1", {"ACC1", "20002"});
  ASSERT_TRUE(call(dispatcher, "connect_broker"));
  ASSERT_TRUE(snapshot_on("ACC1"));
  // 20002's orders reach the client while ACC1 is current; ACC1's position behind them says they have.
  outbox.push(push_frame({push_message("ORDERS", R"([{"orderId":700202,"status":"WORKING"}])", "20002"),
                          push_message("POSITIONS", R"([{"uid":"p-9","quantity":1,"symbol":"MSFT"}])", "ACC1")}));
  ASSERT_TRUE(testkit::eventually([&] {
    auto s = snapshot();
    return s && s->positions.size() == 1;
  }));

  ASSERT_TRUE(call(dispatcher, "switch_account", {{"accountId", "20002"}}));
  auto shown = snapshot();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->current_account_id(), "ACC1");
  EXPECT_TRUE(order_ids().empty());
  order_log_caught_up("ACC1", "700109");
  EXPECT_THAT(logged("700202"), ::testing::Each(::testing::StartsWith("20002 ")));

  // Once the server reports the switch, the next refresh gives the new account its own lists.
  outbox.push(push_frame({account_switched_message("20002")}));
  ASSERT_TRUE(snapshot_on("20002"));
  ASSERT_TRUE(call(dispatcher, "refresh"));
  EXPECT_EQ(order_ids(), std::vector<std::string>{"700202"});
  order_log_caught_up("20002", "700203");
  EXPECT_THAT(logged("700202"), ::testing::Each(std::string("20002 WORKING")));
}

// With live trading off, the server moves the login's session onto a live account on its own: the connection
// ends with the guard's text, as a connect to that account would, and nothing the page asks for afterwards
// reaches the server.
TEST_F(DxTradeOrdersEndToEndTest, APushedMoveOntoALiveAccountEndsTheConnectionAndSendsNothing) {
  const std::string guard =
      "live account guard: account L1 is not a paper account (paperMoney=Some(false)). Set allow_live = true to "
      "trade on live accounts.";
  server.on_push([this](kit::WsPeer& peer, std::size_t) {
    outbox.serve(peer, {tracking_frame(kTracking),
                        push_frame({testkit::dxtrade::account_list_message({"D1", true}, {{"D1", true}, {"L1", false}})})});
  });
  server.on("POST", "/api/positions/close", [](const kit::RecordedRequest&) { return kit::Reply::text(200, "{}"); });
  ASSERT_TRUE(call(dispatcher, "connect_broker"));
  ASSERT_TRUE(snapshot_on("D1"));
  const auto told_before = sink->count("connection-status");

  outbox.push(push_frame({account_switched_message("L1")}));
  std::optional<nlohmann::json> told;
  ASSERT_TRUE(testkit::eventually([&] {
    const auto all = sink->events_named("connection-status");
    if (all.size() <= told_before) return false;
    told = payload_of(all[told_before]);
    return true;
  }));
  EXPECT_EQ(*told, (nlohmann::json{{"connected", false}, {"account", nullptr}, {"status", "Disconnected (" + guard + ")"}}));

  auto placed = call(dispatcher, "place_order",
                     {{"symbol", "AAPL"},
                      {"side", "BUY"},
                      {"orderType", "LIMIT"},
                      {"quantity", 10},
                      {"price", 150.25},
                      {"stopPrice", nullptr},
                      {"tif", "DAY"}});
  ASSERT_FALSE(placed);
  EXPECT_EQ(placed.error(), guard);
  auto cancelled = call(dispatcher, "cancel_order", {{"orderChainId", "chain-1"}});
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), guard);
  auto closed = call(dispatcher, "close_position", {{"positionCode", "PC1"}, {"symbol", "AAPL"}});
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), guard);
  for (const char* path : {"/api/prospectiveMetrics/orders/single", kOrder, "/api/orders/cancel", "/api/positions/close"}) {
    EXPECT_TRUE(server.requests_to(path).empty()) << path;
  }
  // The page never showed the live account as the current one.
  auto shown = snapshot();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->current_account_id(), "D1");
}

TEST_F(DxTradeOrdersEndToEndTest, TextsWithControlCharactersNeverReachTheServer) {
  ASSERT_TRUE(call(dispatcher, "connect_broker"));
  const auto before = server.requests().size();

  auto placed = call(dispatcher, "place_order",
                     {{"symbol", "AA\u0001PL"},
                      {"side", "BUY"},
                      {"orderType", "MARKET"},
                      {"quantity", 1},
                      {"price", nullptr},
                      {"stopPrice", nullptr},
                      {"tif", "DAY"}});
  ASSERT_FALSE(placed);
  EXPECT_EQ(placed.error(), "Invalid symbol: control characters are not allowed");
  auto cancelled = call(dispatcher, "cancel_order", {{"orderChainId", "c\n1"}});
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), "Invalid orderChainId: control characters are not allowed");

  std::size_t order_calls = 0;
  const auto requests = server.requests();
  for (std::size_t i = before; i < requests.size(); ++i) {
    if (requests[i].target.rfind("/api/orders", 0) == 0 || requests[i].target.rfind("/api/prospective", 0) == 0) {
      ++order_calls;
    }
  }
  EXPECT_EQ(order_calls, 0u);
}

TEST_F(DxTradeOrdersEndToEndTest, AnOrderTheServerSaysFailedIsTheCommandsError) {
  server.on("POST", kOrder, [](const kit::RecordedRequest&) {
    return kit::Reply::text(200, R"({"status":"FAILED","message":"Insufficient buying power"})");
  });
  ASSERT_TRUE(call(dispatcher, "connect_broker"));
  auto placed = call(dispatcher, "place_order",
                     {{"symbol", "AAPL"},
                      {"side", "SELL"},
                      {"orderType", "MARKET"},
                      {"quantity", 5},
                      {"price", nullptr},
                      {"stopPrice", nullptr},
                      {"tif", "DAY"}});
  ASSERT_FALSE(placed);
  EXPECT_EQ(placed.error(), "HTTP error: Order rejected: Insufficient buying power");
}

// The server rejects the first close and fills the second; its position push comes only when the test sends it.
TEST_F(DxTradeOrdersEndToEndTest, ASecondCloseBeforeThePositionPushClosesNothingMore) {
  server.on("POST", kOrder, [this](const kit::RecordedRequest& req) {
    const int n = ++orders_seen;
    const auto quantity = nlohmann::json::parse(req.body).value("quantity", 0.0);
    const std::string id = std::to_string(9000 + n);
    nlohmann::json order{{"orderId", 9000 + n},
                         {"instrument", "AAPL"},
                         {"side", "SELL"},
                         {"quantity", quantity},
                         {"status", n == 1 ? "REJECTED" : "COMPLETED"},
                         {"account", "D1"}};
    if (n > 1) order["filledQuantity"] = quantity;
    outbox.push(orders_frame(nlohmann::json::array({order}).dump()));
    return kit::Reply::text(200, R"({"orderId":)" + id + "}");
  });
  ASSERT_TRUE(call(dispatcher, "connect_broker"));
  outbox.push(push_frame({push_message("POSITIONS", kPosition, "D1")}));
  ASSERT_TRUE(testkit::eventually([&] {
    auto s = snapshot();
    return s && s->positions.size() == 1;
  }));
  const nlohmann::json close{{"symbol", "AAPL"}, {"fraction", 1.0}};

  // A rejected close sold nothing: the next one closes the whole position again.
  ASSERT_TRUE(call(dispatcher, "close_symbol_position", close));
  ASSERT_TRUE(testkit::eventually([&] { return shown_status("9001") == "REJECTED"; }));
  ASSERT_TRUE(call(dispatcher, "close_symbol_position", close));
  ASSERT_TRUE(testkit::eventually([&] { return shown_status("9002") == "COMPLETED"; }));

  for (double fraction : {1.0, 0.5}) {
    EXPECT_EQ(error_of(call(dispatcher, "close_symbol_position", {{"symbol", "AAPL"}, {"fraction", fraction}})),
              "Nothing left to close for AAPL: earlier closes are still being filled");
  }
  outbox.push(push_frame({push_message("POSITIONS", "[]", "D1")}));
  ASSERT_TRUE(testkit::eventually([&] {
    auto s = snapshot();
    return s && s->positions.empty();
  }));
  EXPECT_EQ(error_of(call(dispatcher, "close_symbol_position", close)), "No position found for AAPL");

  const auto bodies = order_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  for (const auto& body : bodies) EXPECT_EQ(nlohmann::json::parse(body)["quantity"], -10);
}

// Shift+X at a limit rests a sell of the whole position; the server keeps it working across a disconnect and a
// connect, and lists it again on the new connection: the next Shift+X must not sell the position a second time.
TEST_F(DxTradeOrdersEndToEndTest, ACloseWorkingFromBeforeAReconnectStillCounts) {
  std::mutex m;
  nlohmann::json kept = nlohmann::json::array();
  server.on("POST", kOrder, [&](const kit::RecordedRequest& req) {
    const auto body = nlohmann::json::parse(req.body);
    nlohmann::json order{
        {"orderId", 9000 + (++orders_seen)},       {"instrument", "AAPL"}, {"side", body.value("orderSide", "")},
        {"quantity", body.value("quantity", 0.0)}, {"status", "WORKING"},  {"account", "D1"}};
    {
      // The server lists every order of the account in each push.
      std::lock_guard lock(m);
      kept.push_back(order);
      outbox.push(orders_frame(kept.dump()));
    }
    return kit::Reply::text(200, nlohmann::json{{"orderId", order["orderId"]}}.dump());
  });
  // What the server pushes on each new connection once it is up: the position and the orders it holds.
  const auto connect_and_list = [&] {
    ASSERT_TRUE(call(dispatcher, "connect_broker"));
    std::string orders;
    std::size_t held = 0;
    {
      std::lock_guard lock(m);
      orders = kept.dump();
      held = kept.size();
    }
    outbox.push(push_frame({push_message("POSITIONS", kPosition, "D1"), push_message("ORDERS", orders, "D1")}));
    ASSERT_TRUE(testkit::eventually([&] {
      auto s = snapshot();
      return s && s->positions.size() == 1 && s->orders.size() == held;
    }));
  };
  const std::string refused = "Nothing left to close for AAPL: 10 are on working sell orders; cancel them first";

  connect_and_list();
  ASSERT_TRUE(call(dispatcher, "close_symbol_position", {{"symbol", "AAPL"}, {"fraction", 1.0}, {"price", 151.0}}));
  ASSERT_TRUE(testkit::eventually([&] { return shown_status("9001") == "WORKING"; }));
  EXPECT_EQ(error_of(call(dispatcher, "close_symbol_position", {{"symbol", "AAPL"}, {"fraction", 1.0}})), refused);

  ASSERT_TRUE(call(dispatcher, "disconnect_broker"));
  connect_and_list();
  EXPECT_EQ(error_of(call(dispatcher, "close_symbol_position", {{"symbol", "AAPL"}, {"fraction", 1.0}})), refused);
  EXPECT_EQ(order_bodies().size(), 1u);
}

}  // namespace
}  // namespace orvane::app::testing
