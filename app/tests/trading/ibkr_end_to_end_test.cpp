// The IBKR client through the app's own commands against a fake gateway: connect_broker reads the account,
// the stream's order updates reach "state-update" and the order log, and orders go out and are cancelled.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "app/commands/command_registrar.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/trading/broker_connectors.hpp"
#include "app/trading/trading_desk_commands.hpp"
#include "app/trading/trading_refresh.hpp"
#include "testkit/captured_log.hpp"
#include "testkit/tws/fake_tws_gateway.hpp"
#include "testkit/tws/gateway_messages.hpp"
#include "trading/broker_lifecycle_fixture.hpp"

namespace orvane::app::testing {
namespace {

using testkit::tws::FakeTwsSession;
using testkit::tws::Fields;

constexpr const char* kRefusal = "YOUR ORDER IS NOT ACCEPTED. INSUFFICIENT EQUITY WITH LOAN VALUE";

// The client id a connection's startApi named: TWS reports each order with the client that placed it.
std::string client_of(const std::optional<Fields>& start_api) { return start_api->at(2); }

// The order a placeOrder carries: the order id, the contract, then action, quantity, type, limit price, aux
// price, tif; placed by `client`.
testkit::tws::OpenOrderFixture placed_order(const Fields& f, const std::string& client) {
  testkit::tws::OpenOrderFixture o;
  o.order_id = std::stoi(f.at(1));
  o.client_id = client;
  o.symbol = f.at(3);
  o.action = f.at(16);
  o.quantity = f.at(17);
  o.order_type = f.at(18);
  o.lmt_price = f.at(19);
  o.tif = f.at(21);
  o.account = f.at(23);
  return o;
}

// One paper account with one position and one working order; it accepts every cancel, and every order
// unless `refuse_orders`, when it answers each with TWS's refusal alone.
testkit::tws::FakeTwsGateway::Script paper_script(bool refuse_orders = false) {
  return [refuse_orders](FakeTwsSession& s) {
    const auto start = s.accept(176, "DU111", 50);
    if (!start) return;
    const std::string client = client_of(start);
    testkit::tws::OpenOrderFixture working;
    working.order_id = 5;
    working.account = "DU111";
    working.status = "Submitted";
    std::map<int, testkit::tws::OpenOrderFixture> orders{{5, working}};
    s.serve({
        {"17",
         [](FakeTwsSession& s, const Fields&) {
           s.send({"15", "1", "DU111"});
         }},
        {"61",
         [](FakeTwsSession& s, const Fields&) {
           s.send(testkit::tws::position("DU111", "265598", "AAPL", "10", "150"));
           s.send({"62", "1"});
         }},
        {"16",
         [&](FakeTwsSession& s, const Fields&) {
           for (const auto& [id, o] : orders) s.send(testkit::tws::open_order(o));
           s.send({"53", "1"});
         }},
        {"62",
         [](FakeTwsSession& s, const Fields& f) {
           s.send(testkit::tws::account_summary(f.at(2), "DU111", "NetLiquidation", "1000"));
           s.send({"64", "1", f.at(2)});
         }},
        {"3",
         [&](FakeTwsSession& s, const Fields& f) {
           if (refuse_orders) return s.send(testkit::tws::order_rejected(std::stoi(f.at(1)), kRefusal));
           testkit::tws::OpenOrderFixture o = placed_order(f, client);
           o.status = "Submitted";
           orders[o.order_id] = o;
           s.send(testkit::tws::open_order(o));
           s.send(testkit::tws::order_status(o.order_id, "Submitted", "0", o.quantity, "0", client));
         }},
        {"4",
         [&](FakeTwsSession& s, const Fields& f) {
           const int id = std::stoi(f.at(2));
           orders.erase(id);
           s.send(testkit::tws::order_status(id, "Cancelled", "0", "10", "0", client));
         }},
    });
  };
}

testkit::tws::FakeTwsGateway paper_gateway(bool refuse_orders = false) {
  return testkit::tws::FakeTwsGateway(paper_script(refuse_orders));
}

// Two accounts of one login, DU123456 current, each with a working order; TWS answers every account's open
// orders, the other account's first.
testkit::tws::FakeTwsGateway two_account_gateway() {
  return testkit::tws::FakeTwsGateway([](FakeTwsSession& s) {
    if (!s.accept(176, "DU123456,DU654321", 50)) return;
    testkit::tws::OpenOrderFixture mine, theirs;
    mine.order_id = 5;
    mine.account = "DU123456";
    mine.status = "Submitted";
    theirs.order_id = 902;
    theirs.symbol = "TSLA";
    theirs.account = "DU654321";
    theirs.status = "PreSubmitted";
    s.serve({
        {"17", [](FakeTwsSession& s, const Fields&) { s.send({"15", "1", "DU123456,DU654321"}); }},
        {"61", [](FakeTwsSession& s, const Fields&) { s.send({"62", "1"}); }},
        {"16",
         [&](FakeTwsSession& s, const Fields&) {
           s.send(testkit::tws::open_order(theirs));
           s.send(testkit::tws::open_order(mine));
           s.send({"53", "1"});
         }},
        {"62", [](FakeTwsSession& s, const Fields& f) { s.send({"64", "1", f.at(2)}); }},
    });
  });
}

// The orders a gateway keeps from one connection to the next, as TWS keeps the open orders of an account.
struct KeptOrders {
  std::mutex m;
  // By the placing client and its order id: each client numbers its own.
  std::map<std::pair<std::string, int>, testkit::tws::OpenOrderFixture> orders;
  // The AAPL position, as the positions answer gives it.
  std::string position = "10";
  // The client id of each connection, in order.
  std::vector<std::string> clients;
  // A limit order is first reported without its perm id, as TWS may report an API client's order; with
  // `refuse_limits` it is then refused.
  bool perm_later = false;
  bool refuse_limits = false;
  // A market order's fill moves the position TWS lists from then on.
  bool positions_follow_fills = false;
  // A market order is answered Submitted and fills as the next listing of the open orders ends: the listing no
  // longer names it, and its fill comes after the listing's end.
  bool markets_fill_at_listing = false;
  // The order `end_in_tws` fills after the next answer to a positions or open-orders request, before the next
  // such request is read.
  std::optional<std::pair<std::string, int>> fill_after_next_read;
  // The next listing of the open orders: TWS reports an error on no request (id -1), then ends it empty.
  std::optional<std::string> error_in_next_listing;
  // While set, positions requests are read (and counted) but answered only once it is cleared.
  bool hold_positions = false;
  int positions_asked = 0;
  std::condition_variable positions_released;

  // What the trader does in TWS itself to the order `client` placed as `order_id`: TWS tells no other client.
  void end_in_tws(const std::string& client, int order_id, const std::string& status) {
    std::lock_guard lock(m);
    end_locked(client, order_id, status);
  }
  void end_locked(const std::string& client, int order_id, const std::string& status) {
    auto& o = orders.at({client, order_id});
    if (status == "Filled") fill_locked(o);
    o.status = status;
  }
  void fill_locked(const testkit::tws::OpenOrderFixture& o) {
    const int signed_quantity = (o.action == "BUY" ? 1 : -1) * std::stoi(o.quantity);
    position = std::to_string(std::stoi(position) + signed_quantity);
  }
  void after_read_locked() {
    if (!fill_after_next_read) return;
    end_locked(fill_after_next_read->first, fill_after_next_read->second, "Filled");
    fill_after_next_read.reset();
  }
  void release_positions() {
    {
      std::lock_guard lock(m);
      hold_positions = false;
    }
    positions_released.notify_all();
  }
};

// Another program (client 9) rests a sell of `quantity` AAPL as its order `order_id` when this one connects.
std::shared_ptr<KeptOrders> resting_sell(int order_id, const std::string& quantity, const std::string& perm_id) {
  auto kept = std::make_shared<KeptOrders>();
  testkit::tws::OpenOrderFixture theirs;
  theirs.order_id = order_id;
  theirs.quantity = quantity;
  theirs.account = "DU111";
  theirs.client_id = "9";
  theirs.perm_id = perm_id;
  theirs.status = "Submitted";
  kept->orders[{theirs.client_id, order_id}] = theirs;
  return kept;
}

// Long 10 AAPL. A market order fills at once, a limit order works until cancelled; the positions answer keeps
// the 10, as TWS's positions do until the client's next poll some seconds later. Each connection lists the
// orders still working, those of earlier connections too, and numbers its own on from theirs.
testkit::tws::FakeTwsGateway::Script filling_script(std::shared_ptr<KeptOrders> kept) {
  return [kept](FakeTwsSession& s) {
    const auto start = s.accept(176, "DU111", 50 + 100 * static_cast<int>(s.index()));
    if (!start) return;
    const std::string client = client_of(start);
    {
      std::lock_guard lock(kept->m);
      kept->clients.push_back(client);
    }
    s.serve({
        {"17",
         [](FakeTwsSession& s, const Fields&) {
           s.send({"15", "1", "DU111"});
         }},
        {"61",
         [kept](FakeTwsSession& s, const Fields&) {
           std::unique_lock lock(kept->m);
           ++kept->positions_asked;
           kept->positions_released.wait(lock, [&] { return !kept->hold_positions; });
           if (kept->position != "0") {
             s.send(testkit::tws::position("DU111", "265598", "AAPL", kept->position, "150"));
           }
           s.send({"62", "1"});
           kept->after_read_locked();
         }},
        {"16",
         [kept](FakeTwsSession& s, const Fields&) {
           std::lock_guard lock(kept->m);
           if (kept->error_in_next_listing) {
             s.send(testkit::tws::error_message("-1", "321", *kept->error_in_next_listing));
             kept->error_in_next_listing.reset();
             s.send({"53", "1"});
             return;
           }
           std::vector<testkit::tws::OpenOrderFixture> filled;
           for (auto& [id, o] : kept->orders) {
             if (kept->markets_fill_at_listing && o.order_type == "MKT" && o.status == "Submitted") {
               kept->fill_locked(o);
               o.status = "Filled";
               filled.push_back(o);
             }
             if (o.status == "Submitted" || o.status == "Inactive") s.send(testkit::tws::open_order(o));
           }
           s.send({"53", "1"});
           for (const auto& o : filled) {
             s.send(testkit::tws::open_order(o));
             s.send(testkit::tws::order_status(o.order_id, "Filled", o.quantity, "0", "150", o.client_id, o.perm_id));
           }
           kept->after_read_locked();
         }},
        {"62",
         [](FakeTwsSession& s, const Fields& f) {
           s.send({"64", "1", f.at(2)});
         }},
        {"3",
         [kept, client](FakeTwsSession& s, const Fields& f) {
           testkit::tws::OpenOrderFixture o = placed_order(f, client);
           std::lock_guard lock(kept->m);
           const bool fills = o.order_type == "MKT" && !kept->markets_fill_at_listing;
           o.status = fills ? "Filled" : "Submitted";
           if (fills && kept->positions_follow_fills) kept->fill_locked(o);
           if (!fills && kept->perm_later) {
             o.perm_id = std::to_string(1000000000 + o.order_id);
             testkit::tws::OpenOrderFixture unnamed = o;
             unnamed.perm_id = "0";
             unnamed.status = "PreSubmitted";
             s.send(testkit::tws::open_order(unnamed));
             s.send(testkit::tws::order_status(o.order_id, "PreSubmitted", "0", o.quantity, "0", client, "0"));
             if (kept->refuse_limits) {
               s.send(testkit::tws::order_rejected(o.order_id, kRefusal));
               o.status = "Inactive";
             }
           }
           kept->orders[{client, o.order_id}] = o;
           s.send(testkit::tws::open_order(o));
           s.send(fills ? testkit::tws::order_status(o.order_id, "Filled", o.quantity, "0", "150", client)
                        : testkit::tws::order_status(o.order_id, o.status, "0", o.quantity, "0", client, o.perm_id));
         }},
        {"4",
         [kept, client](FakeTwsSession& s, const Fields& f) {
           const int id = std::stoi(f.at(2));
           std::lock_guard lock(kept->m);
           auto& o = kept->orders[{client, id}];
           o.status = "Cancelled";
           s.send(testkit::tws::open_order(o));
           s.send(testkit::tws::order_status(id, "Cancelled", "0", o.quantity, "0", o.client_id, o.perm_id));
         }},
    });
  };
}

testkit::tws::FakeTwsGateway filling_gateway(std::shared_ptr<KeptOrders> kept = std::make_shared<KeptOrders>()) {
  return testkit::tws::FakeTwsGateway(filling_script(std::move(kept)));
}

class IbkrEndToEndTest : public BrokerLifecycleTest {
 protected:
  // The last "state-update" the page received.
  nlohmann::json last_state() {
    nlohmann::json state;
    for (const auto& e : sink->events()) {
      if (e.name == "state-update") state = payload_of(e)["state"];
    }
    return state;
  }
  // Whether an order's key ("client:order id") names TWS's order id `order_id`; these gateways give
  // each order id to one client only.
  static bool numbered(const std::string& key, const std::string& order_id) {
    const auto first = key.find(':');
    return first != std::string::npos && key.substr(first + 1, key.find(':', first + 1) - first - 1) == order_id;
  }
  static std::optional<std::string> status_of(const nlohmann::json& state, const std::string& order_id) {
    for (const auto& o : state.value("orders", nlohmann::json::array())) {
      if (o["orderId"].is_string() && numbered(o["orderId"], order_id)) return o["status"].get<std::string>();
    }
    return std::nullopt;
  }
  std::vector<std::string> logged_statuses(const std::string& order_id) {
    std::vector<std::string> out;
    if (!std::filesystem::exists(dir.path() / "orders.db")) return out;
    for (const auto& row : read_rows(dir.path() / "orders.db")) {
      if (row["order_id"] && numbered(*row["order_id"], order_id)) out.push_back(row["account_id"].value_or("") + " " + row["status"].value_or(""));
    }
    return out;
  }

  // The rows the page's orders table holds, which keeps every order any snapshot showed, by key, as last
  // shown: those of AAPL sells of `quantity`, as "key STATUS".
  std::vector<std::string> page_rows(double quantity) {
    std::map<std::string, std::string> rows;
    for (const auto& e : sink->events()) {
      if (e.name != "state-update") continue;
      for (const auto& o : payload_of(e)["state"].value("orders", nlohmann::json::array())) {
        if (o.value("side", "") == "SELL" && o.value("quantity", 0.0) == quantity) {
          rows[o["orderId"].get<std::string>()] = o.value("status", "");
        }
      }
    }
    std::vector<std::string> out;
    for (const auto& [key, status] : rows) out.push_back(key + " " + status);
    return out;
  }
  // The last snapshot's order of that key.
  nlohmann::json shown_order(const std::string& key) {
    for (const auto& o : last_state().value("orders", nlohmann::json::array())) {
      if (o["orderId"] == key) return o;
    }
    return nlohmann::json::object();
  }

  // A gateway of its own for each case of a test, as a fresh page sees it.
  std::unique_ptr<testkit::tws::FakeTwsGateway> case_gateway(std::shared_ptr<KeptOrders> kept) {
    auto gateway = std::make_unique<testkit::tws::FakeTwsGateway>(filling_script(std::move(kept)));
    if (registered_) {
      state->config.blocking_lock()->broker.gateway_address = gateway->address();
    } else {
      use_gateway(gateway->address());
      registered_ = true;
    }
    sink->clear();
    return gateway;
  }
  // This connection's SELL 4 AAPL at 190, its order 50.
  void place_sell_4() {
    nlohmann::json sell{{"symbol", "AAPL"}, {"side", "SELL"}, {"orderType", "LIMIT"}, {"quantity", 4}};
    sell.update({{"price", 190.0}, {"stopPrice", nullptr}, {"tif", "DAY"}});
    ASSERT_EQ(call(dispatcher, "place_order", sell).value_or(""), "Order 50 submitted");
  }

  // The page's broker and trading-desk commands, with this build's own IBKR client connecting to the gateway.
  void use_gateway(const std::string& gateway_address) {
    {
      auto config = state->config.blocking_lock();
      config->broker.broker_type = core::BrokerType::Ibkr;
      config->broker.gateway_address = gateway_address;
      config->account.allow_live = false;
    }
    auto s = services();
    s.connects[core::BrokerType::Ibkr] = [](core::BrokerConfig b, core::AccountConfig a) {
      return broker_connector(core::BrokerType::Ibkr).connect(b, a);
    };
    EXPECT_TRUE(register_group(dispatcher, register_broker_connection_commands, s));
    EXPECT_TRUE(register_group(dispatcher, register_trading_desk_commands));
    EXPECT_TRUE(register_group(dispatcher, register_trading_refresh_commands));
    dispatcher.manage(state);
    dispatcher.manage<core::EventSink>(sink);
  }

  Dispatcher dispatcher{rt};
  bool registered_ = false;
};

TEST_F(IbkrEndToEndTest, ConnectTradeAndCancelThroughTheCommands) {
  auto gateway = paper_gateway();
  use_gateway(gateway.address());

  auto answer = call(dispatcher, "connect_broker");
  ASSERT_TRUE(answer) << answer.error();
  auto first = last_state();
  EXPECT_EQ(first["current_account"]["id"], "DU111");
  ASSERT_EQ(first["positions"].size(), 1u);
  EXPECT_EQ(first["positions"][0]["symbol"], "AAPL");
  EXPECT_EQ(first["positions"][0]["quantity"], 10);
  EXPECT_EQ(status_of(first, "5"), "WORKING");

  auto placed = call(dispatcher, "place_order",
                     {{"symbol", "AAPL"},
                      {"side", "BUY"},
                      {"orderType", "LIMIT"},
                      {"quantity", 10},
                      {"price", 189.5},
                      {"stopPrice", nullptr},
                      {"tif", "DAY"}});
  ASSERT_TRUE(placed) << placed.error();
  EXPECT_EQ(*placed, "Order 50 submitted");
  // The stream's one-order events join the list the connect read.
  ASSERT_TRUE(testkit::eventually([&] { return status_of(last_state(), "50") == "WORKING"; }));
  EXPECT_EQ(status_of(last_state(), "5"), "WORKING");

  auto cancelled = call(dispatcher, "cancel_order", {{"orderChainId", "50"}});
  ASSERT_TRUE(cancelled) << cancelled.error();
  EXPECT_EQ(*cancelled, "Order 50 cancelled");
  ASSERT_TRUE(testkit::eventually([&] { return status_of(last_state(), "50") == "CANCELLED"; }));
  EXPECT_EQ(status_of(last_state(), "5"), "WORKING");

  // Every state the stream reported is a row of its own; the connect's refresh logged the working order.
  ASSERT_TRUE(testkit::eventually([&] {
    auto rows = logged_statuses("50");
    return !rows.empty() && rows.back() == "DU111 CANCELLED";
  }));
  EXPECT_THAT(logged_statuses("50"), ::testing::Contains("DU111 WORKING"));
  EXPECT_THAT(logged_statuses("5"), ::testing::Contains("DU111 WORKING"));

  EXPECT_EQ(*call(dispatcher, "disconnect_broker"), nullptr);
  EXPECT_FALSE(connected());
}

// A page reloaded while the gateway still holds the handshake: its connect waits for the one running and takes
// no client id of its own (TWS numbers each API client's orders apart, so the orders placed so far would become
// another client's).
TEST_F(IbkrEndToEndTest, AConnectDuringTheHandshakeTakesNoSecondClientId) {
  std::promise<void> open;
  const auto opened = open.get_future().share();
  std::once_flag opening;
  const auto release = [&] { std::call_once(opening, [&] { open.set_value(); }); };
  testkit::tws::FakeTwsGateway gateway([script = paper_script(), opened](FakeTwsSession& s) {
    opened.wait();
    script(s);
  });
  // A handshake still held when a check fails is let go, so the gateway can stop.
  const std::shared_ptr<void> let_go(nullptr, [&](void*) { release(); });
  use_gateway(gateway.address());

  auto clicked = std::async(std::launch::async, [&] { return call(dispatcher, "connect_broker"); });
  ASSERT_TRUE(testkit::eventually([&] { return gateway.connections() == 1; }));
  EXPECT_EQ((*call(dispatcher, "get_trading_state"))["connecting"], true);
  testkit::CapturedLog log(testkit::CapturedLog::DefaultLogger{}, 64);
  auto reloaded = std::async(std::launch::async, [&] { return call(dispatcher, "connect_broker"); });
  EXPECT_TRUE(log.shows("this one waits for its outcome"));
  release();
  EXPECT_EQ(error_of(clicked.get()), "<ok: null>");
  EXPECT_EQ(error_of(reloaded.get()), "<ok: null>");
  EXPECT_EQ(gateway.connections(), 1u) << "one client id";
  EXPECT_EQ((*call(dispatcher, "get_trading_state"))["connected"], true);
  EXPECT_EQ(*call(dispatcher, "disconnect_broker"), nullptr);
}

TEST_F(IbkrEndToEndTest, AnOrderTwsRefusesShowsRejectedWithItsReasonAndIsLogged) {
  auto gateway = paper_gateway(/*refuse_orders=*/true);
  use_gateway(gateway.address());
  ASSERT_TRUE(call(dispatcher, "connect_broker"));

  ::testing::internal::CaptureStderr();
  auto placed = call(dispatcher, "place_order",
                     {{"symbol", "AAPL"},
                      {"side", "BUY"},
                      {"orderType", "MARKET"},
                      {"quantity", 10},
                      {"price", nullptr},
                      {"stopPrice", nullptr},
                      {"tif", "DAY"}});
  // TWS takes the order without a word; its refusal comes after, on the order's id.
  ASSERT_TRUE(placed) << placed.error();
  EXPECT_EQ(*placed, "Order 50 submitted");
  const std::string reason = std::string("Order rejected - reason:") + kRefusal;
  const auto order_50 = [&]() -> nlohmann::json {
    for (const auto& o : last_state().value("orders", nlohmann::json::array())) {
      if (o["orderId"].is_string() && numbered(o["orderId"], "50")) return o;
    }
    return nullptr;
  };
  ASSERT_TRUE(testkit::eventually([&] { return order_50().is_object(); }));
  const auto shown = order_50();
  EXPECT_EQ(shown["status"], "REJECTED");
  EXPECT_EQ(shown["rejectReason"], reason);
  EXPECT_EQ(shown["instrument"], "AAPL");
  EXPECT_EQ(shown["type"], "MARKET");
  EXPECT_EQ(shown["limitPrice"], nullptr);
  EXPECT_EQ(status_of(last_state(), "5"), "WORKING");
  ASSERT_TRUE(testkit::eventually([&] { return !logged_statuses("50").empty(); }));
  EXPECT_THAT(logged_statuses("50"), ::testing::ElementsAre("DU111 REJECTED"));

  EXPECT_EQ(*call(dispatcher, "disconnect_broker"), nullptr);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              ::testing::HasSubstr("[ibkr] ORDER REJECTED: symbol=AAPL reason=" + reason + "\n"));
}

TEST_F(IbkrEndToEndTest, AnotherAccountsOrdersAreNeitherShownNorLoggedUnderTheCurrentOne) {
  auto gateway = two_account_gateway();
  use_gateway(gateway.address());

  auto answer = call(dispatcher, "connect_broker");
  ASSERT_TRUE(answer) << answer.error();
  // The connect's refresh logs its list in the order TWS sent it, before the stream starts: were the other
  // account's order among it, its row would be written before this one. The order-update stream may see the
  // same answer too; it files each order under the account TWS names, so neither path may put 902 under ours.
  ASSERT_TRUE(testkit::eventually([&] { return !logged_statuses("5").empty(); }));
  EXPECT_THAT(logged_statuses("5"), ::testing::Each(::testing::Eq("DU123456 WORKING")));
  EXPECT_THAT(logged_statuses("902"), ::testing::Each(::testing::StartsWith("DU654321 ")));
  EXPECT_EQ(status_of(last_state(), "902"), std::nullopt);
  EXPECT_EQ(status_of(last_state(), "5"), "WORKING");

  EXPECT_EQ(*call(dispatcher, "disconnect_broker"), nullptr);
}

// The quantity of every order the gateway was sent, in order, on every connection.
std::vector<std::string> placed_quantities(const testkit::tws::FakeTwsGateway& gateway) {
  std::vector<std::string> out;
  for (std::size_t c = 0; c < gateway.connections(); ++c) {
    for (const auto& f : gateway.received(c)) {
      if (f.at(0) == "3") out.push_back(f.at(17));
    }
  }
  return out;
}

TEST_F(IbkrEndToEndTest, ASecondCloseBeforeThePositionsShowTheFirstClosesNothingMore) {
  auto gateway = filling_gateway();
  use_gateway(gateway.address());
  ASSERT_TRUE(call(dispatcher, "connect_broker"));

  auto first = call(dispatcher, "close_symbol_position", {{"symbol", "AAPL"}, {"fraction", 1.0}});
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(testkit::eventually([&] { return status_of(last_state(), "50") == "FILLED"; }));
  ASSERT_EQ(last_state()["positions"][0]["quantity"], 10);

  // Shift+X again, and Shift+C: the position still reads 10, but the first close has sold all of it.
  for (double fraction : {1.0, 0.5}) {
    EXPECT_EQ(error_of(call(dispatcher, "close_symbol_position", {{"symbol", "AAPL"}, {"fraction", fraction}})),
              "Nothing left to close for AAPL: earlier closes are still being filled");
  }
  EXPECT_EQ(placed_quantities(gateway), std::vector<std::string>{"10"});
  EXPECT_EQ(*call(dispatcher, "disconnect_broker"), nullptr);
}

TEST_F(IbkrEndToEndTest, ACancelledCloseFreesWhatItWouldHaveClosed) {
  auto gateway = filling_gateway();
  use_gateway(gateway.address());
  ASSERT_TRUE(call(dispatcher, "connect_broker"));

  // Shift+C at a limit, then Shift+X: the half that is left.
  ASSERT_TRUE(call(dispatcher, "close_symbol_position", {{"symbol", "AAPL"}, {"fraction", 0.5}, {"price", 149.0}}));
  ASSERT_TRUE(call(dispatcher, "close_symbol_position", {{"symbol", "AAPL"}, {"fraction", 1.0}, {"price", 149.0}}));
  ASSERT_TRUE(testkit::eventually([&] { return status_of(last_state(), "51") == "WORKING"; }));
  EXPECT_EQ(error_of(call(dispatcher, "close_symbol_position", {{"symbol", "AAPL"}, {"fraction", 1.0}})),
            "Nothing left to close for AAPL: 10 are on working sell orders; cancel them first");

  ASSERT_TRUE(call(dispatcher, "cancel_order", {{"orderChainId", "51"}}));
  ASSERT_TRUE(testkit::eventually([&] { return status_of(last_state(), "51") == "CANCELLED"; }));
  ASSERT_TRUE(call(dispatcher, "close_symbol_position", {{"symbol", "AAPL"}, {"fraction", 1.0}}));
  // The order is written when the command answers; the gateway reads it on its own thread.
  EXPECT_TRUE(testkit::eventually([&] { return placed_quantities(gateway).size() >= 3; }));
  EXPECT_EQ(placed_quantities(gateway), (std::vector<std::string>{"5", "5", "5"}));
  EXPECT_EQ(*call(dispatcher, "disconnect_broker"), nullptr);
}

TEST_F(IbkrEndToEndTest, AnOrderTheGatewayNeverConfirmedIsNamedWhenTheConnectionIsLost) {
  auto gateway = paper_gateway();
  use_gateway(gateway.address());
  ASSERT_TRUE(call(dispatcher, "connect_broker"));
  const auto statuses_before = sink->events_named("connection-status").size();

  // The gateway reads the order and says nothing of it; then the connection is gone.
  gateway.stall();
  ::testing::internal::CaptureStderr();
  nlohmann::json order{{"symbol", "AAPL"}, {"side", "BUY"}, {"orderType", "LIMIT"}, {"quantity", 3}};
  order.update({{"price", 150.25}, {"stopPrice", nullptr}, {"tif", "DAY"}});
  auto placed = call(dispatcher, "place_order", order);
  ASSERT_TRUE(placed) << placed.error();
  EXPECT_EQ(*placed, "Order 50 submitted");
  EXPECT_TRUE(testkit::eventually([&] { return !placed_quantities(gateway).empty(); }));
  gateway.drop_clients();

  const std::string unconfirmed =
      "Order 50 (BUY 3 AAPL LMT 150.25) was sent but TWS never confirmed it before the connection was lost: check "
      "the orders after reconnecting";
  std::optional<nlohmann::json> told;
  ASSERT_TRUE(testkit::eventually([&] {
    auto all = sink->events_named("connection-status");
    if (all.size() <= statuses_before) return false;
    told = payload_of(all[statuses_before]);
    return true;
  })) << "the page was not told that the connection was lost";
  const auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(*told, (nlohmann::json{{"connected", false},
                                   {"account", nullptr},
                                   {"status", "Disconnected (server closed connection; " + unconfirmed + ")"}}));
  EXPECT_THAT(err, ::testing::HasSubstr("[ibkr] " + unconfirmed + "\n"));
  gateway.resume();
  EXPECT_EQ(*call(dispatcher, "disconnect_broker"), nullptr);
}

// Shift+X at a limit rests a sell of the whole position; after a disconnect and a connect it is still working,
// and the next Shift+X must not sell the position a second time.
TEST_F(IbkrEndToEndTest, ACloseWorkingFromBeforeAReconnectStillCounts) {
  auto gateway = filling_gateway();
  use_gateway(gateway.address());
  const std::string refused = "Nothing left to close for AAPL: 10 are on working sell orders; cancel them first";
  ASSERT_TRUE(call(dispatcher, "connect_broker"));
  ASSERT_TRUE(call(dispatcher, "close_symbol_position", {{"symbol", "AAPL"}, {"fraction", 1.0}, {"price", 151.0}}));
  ASSERT_TRUE(testkit::eventually([&] { return status_of(last_state(), "50") == "WORKING"; }));
  EXPECT_EQ(error_of(call(dispatcher, "close_symbol_position", {{"symbol", "AAPL"}, {"fraction", 1.0}})), refused);

  EXPECT_EQ(*call(dispatcher, "disconnect_broker"), nullptr);
  ASSERT_TRUE(call(dispatcher, "connect_broker"));
  // The new connection's own list shows the close still working.
  auto shown = snapshot();
  ASSERT_TRUE(shown);
  EXPECT_TRUE(std::any_of(shown->orders.begin(), shown->orders.end(),
                          [](const core::Order& o) { return numbered(o.orderId.value_or(""), "50") && o.status == "WORKING"; }));
  EXPECT_EQ(error_of(call(dispatcher, "close_symbol_position", {{"symbol", "AAPL"}, {"fraction", 1.0}})), refused);
  EXPECT_EQ(placed_quantities(gateway), std::vector<std::string>{"10"});
  EXPECT_EQ(*call(dispatcher, "disconnect_broker"), nullptr);
}

// Another program's take-profit rests a sell of 4 when this one connects: a close sells the 6 it leaves, the
// take-profit stays that program's to cancel, and once it has, the 4 it held.
TEST_F(IbkrEndToEndTest, ARestingTakeProfitLeavesOnlyWhatItDoesNotTake) {
  auto kept = resting_sell(7, "4", "1234567");
  auto gateway = filling_gateway(kept);
  use_gateway(gateway.address());
  ASSERT_TRUE(call(dispatcher, "connect_broker"));

  ASSERT_TRUE(call(dispatcher, "close_symbol_position", {{"symbol", "AAPL"}, {"fraction", 1.0}}));
  ASSERT_TRUE(testkit::eventually([&] { return status_of(last_state(), "50") == "FILLED"; }));
  // The position still reads 10: the close has sold 6 of it, the take-profit holds the rest.
  EXPECT_EQ(error_of(call(dispatcher, "close_symbol_position", {{"symbol", "AAPL"}, {"fraction", 1.0}})),
            "Nothing left to close for AAPL: 4 are on working sell orders (cancel them first) and earlier closes "
            "are still being filled");

  // It is the other program's to cancel: this connection refuses, sends nothing, and keeps counting it.
  EXPECT_THAT(error_of(call(dispatcher, "cancel_order", {{"orderChainId", "9:7"}})),
              ::testing::StartsWith("order 7 was placed by API client 9 (an earlier connection of this program, or "
                                     "another program)"));
  EXPECT_EQ(status_of(last_state(), "7"), "WORKING");
  EXPECT_EQ(placed_quantities(gateway), (std::vector<std::string>{"6"}));

  // That program cancels it, and TWS tells every client.
  testkit::tws::OpenOrderFixture cancelled;
  {
    std::lock_guard lock(kept->m);
    auto& take_profit = kept->orders[{"9", 7}];
    take_profit.status = "Cancelled";
    cancelled = take_profit;
  }
  gateway.push(testkit::tws::open_order(cancelled));
  gateway.push(testkit::tws::order_status(7, "Cancelled", "0", "4", "0", "9", "1234567"));
  ASSERT_TRUE(testkit::eventually([&] { return status_of(last_state(), "7") == "CANCELLED"; }));
  ASSERT_TRUE(call(dispatcher, "close_symbol_position", {{"symbol", "AAPL"}, {"fraction", 1.0}}));
  EXPECT_TRUE(testkit::eventually([&] { return placed_quantities(gateway).size() >= 2; }));
  EXPECT_EQ(placed_quantities(gateway), (std::vector<std::string>{"6", "4"}));
  EXPECT_EQ(*call(dispatcher, "disconnect_broker"), nullptr);
}

// Order ids are each API client's own: another program's working sell of the whole position is order 50, as
// this connection's first order will be. Both are shown and counted, and Shift+X has nothing left to sell.
TEST_F(IbkrEndToEndTest, AnotherClientsOrderOfTheSameIdStaysAnOrderOfItsOwn) {
  auto kept = resting_sell(50, "10", "777");
  auto gateway = filling_gateway(kept);
  use_gateway(gateway.address());
  ASSERT_TRUE(call(dispatcher, "connect_broker"));

  nlohmann::json buy{{"symbol", "AAPL"}, {"side", "BUY"}, {"orderType", "LIMIT"}, {"quantity", 1}};
  buy.update({{"price", 149.0}, {"stopPrice", nullptr}, {"tif", "DAY"}});
  ASSERT_EQ(call(dispatcher, "place_order", buy).value_or(""), "Order 50 submitted");
  const auto numbered_50 = [&] {
    std::vector<std::string> out;
    for (const auto& o : last_state().value("orders", nlohmann::json::array())) {
      if (numbered(o["orderId"].get<std::string>(), "50")) out.push_back(o["side"].get<std::string>() + " " +
                                                                        o["quantity"].dump());
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  ASSERT_TRUE(testkit::eventually([&] { return numbered_50().size() == 2; })) << ::testing::PrintToString(numbered_50());
  EXPECT_EQ(numbered_50(), (std::vector<std::string>{"BUY 1.0", "SELL 10.0"}));
  EXPECT_EQ(error_of(call(dispatcher, "close_symbol_position", {{"symbol", "AAPL"}, {"fraction", 1.0}})),
            "Nothing left to close for AAPL: 10 are on working sell orders; cancel them first");
  EXPECT_EQ(placed_quantities(gateway), std::vector<std::string>{"1"});

  // The page's Cancel on the other program's order is refused here, and no cancel goes out.
  std::string their_key;
  const auto state_now = last_state();
  for (const auto& o : state_now["orders"]) {
    if (o["side"] == "SELL") their_key = o["orderChainId"];
  }
  EXPECT_EQ(their_key, "9:50");
  EXPECT_THAT(error_of(call(dispatcher, "cancel_order", {{"orderChainId", their_key}})),
              ::testing::StartsWith("order 50 was placed by API client 9 ("));
  EXPECT_EQ(status_of(last_state(), "50"), "WORKING");
  EXPECT_EQ(*call(dispatcher, "disconnect_broker"), nullptr);
}

// TWS may report this connection's SELL 4 without its perm id at first and with it later, and a refresh lists
// it with its perm id: through all of it, it is one order, one row on the page, counted once beside the close,
// and its end (a fill, a cancel, or TWS's refusal) ends that row.
TEST_F(IbkrEndToEndTest, AnOrderIsOneRowFromItsFirstReportToItsEnd) {
  enum class End { Fill, Cancel, Refusal };
  const std::pair<End, const char*> cases[] = {{End::Fill, "FILLED"}, {End::Cancel, "CANCELLED"},
                                               {End::Refusal, "REJECTED"}};
  for (const auto& [end, final_status] : cases) {
    SCOPED_TRACE(final_status);
    auto kept = std::make_shared<KeptOrders>();
    kept->perm_later = true;
    kept->refuse_limits = end == End::Refusal;
    auto gateway = case_gateway(kept);
    ASSERT_TRUE(call(dispatcher, "connect_broker"));
    place_sell_4();
    const std::string key = kept->clients.at(0) + ":50";
    const std::string shown_status = end == End::Refusal ? "REJECTED" : "WORKING";
    ASSERT_TRUE(testkit::eventually([&] { return shown_order(key).value("status", "") == shown_status; }))
        << last_state().dump();
    ASSERT_TRUE(call(dispatcher, "refresh"));
    EXPECT_EQ(page_rows(4), std::vector<std::string>{key + " " + shown_status});
    if (end == End::Refusal) {
      EXPECT_EQ(shown_order(key)["rejectReason"], std::string("Order rejected - reason:") + kRefusal)
          << last_state().dump();
    }

    // Shift+X on the long 10: the working sell holds 4 of it.
    ASSERT_TRUE(call(dispatcher, "close_symbol_position", {{"symbol", "AAPL"}, {"fraction", 1.0}}));
    EXPECT_TRUE(testkit::eventually([&] { return placed_quantities(*gateway).size() >= 2; }));
    EXPECT_EQ(placed_quantities(*gateway), (std::vector<std::string>{"4", end == End::Refusal ? "10" : "6"}));

    if (end == End::Fill) {
      kept->end_in_tws(kept->clients.at(0), 50, "Filled");
      gateway->push(testkit::tws::order_status(50, "Filled", "4", "0", "190", kept->clients.at(0), "1000000050"));
    } else if (end == End::Cancel) {
      EXPECT_EQ(call(dispatcher, "cancel_order", {{"orderChainId", key}}).value_or(""), "Order 50 cancelled");
    }
    ASSERT_TRUE(testkit::eventually([&] { return shown_order(key).value("status", "") == final_status; }))
        << last_state().dump();
    ASSERT_TRUE(call(dispatcher, "refresh"));
    EXPECT_EQ(page_rows(4), std::vector<std::string>{key + " " + final_status});
    EXPECT_EQ(*call(dispatcher, "disconnect_broker"), nullptr);
  }
}

// TWS tells an order's end only to the client that placed it: another program's SELL 4, or one this program
// placed before a Disconnect and Connect (the new connection is another client), ends in TWS unannounced. The
// next listing of the open orders no longer names it: its row is over, the close no longer counts it, and
// Shift+X sells all that the positions hold.
TEST_F(IbkrEndToEndTest, AnOrderTwsNoLongerListsIsNoLongerWorking) {
  struct Case {
    const char* name;
    bool ours;              // else another program's (client 9, its order 7)
    bool while_disconnected;  // ended between the Disconnect and the Connect
    const char* end;        // TWS's status for it
    const char* shift_x;    // what Shift+X then sells
  } cases[] = {
      {"another program's sell cancelled in TWS", false, false, "Cancelled", "10"},
      {"another program's sell filled in TWS", false, false, "Filled", "6"},
      {"our sell from before a reconnect, cancelled in TWS", true, false, "Cancelled", "10"},
      {"our sell cancelled in TWS while disconnected", true, true, "Cancelled", "10"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto kept = k.ours ? std::make_shared<KeptOrders>() : resting_sell(7, "4", "1234567");
    auto gateway = case_gateway(kept);
    ASSERT_TRUE(call(dispatcher, "connect_broker"));
    std::string placer = "9";
    int order_id = 7;
    if (k.ours) {
      place_sell_4();
      placer = kept->clients.at(0);
      order_id = 50;
      ASSERT_TRUE(testkit::eventually([&] { return page_rows(4).size() == 1; }));
      EXPECT_EQ(*call(dispatcher, "disconnect_broker"), nullptr);
      if (k.while_disconnected) kept->end_in_tws(placer, order_id, k.end);
      ASSERT_TRUE(call(dispatcher, "connect_broker"));
    }
    const std::string key = placer + ":" + std::to_string(order_id);
    if (!k.while_disconnected) {
      EXPECT_EQ(shown_order(key).value("status", ""), "WORKING") << last_state().dump();
      kept->end_in_tws(placer, order_id, k.end);
      ASSERT_TRUE(call(dispatcher, "refresh"));
    }
    EXPECT_EQ(page_rows(4), std::vector<std::string>{key + " NOT LISTED"});
    EXPECT_EQ(shown_order(key).value("finalStatus", false), true) << last_state().dump();

    const std::size_t before = k.ours ? 1 : 0;
    ASSERT_TRUE(call(dispatcher, "close_symbol_position", {{"symbol", "AAPL"}, {"fraction", 1.0}}));
    EXPECT_TRUE(testkit::eventually([&] { return placed_quantities(*gateway).size() > before; }));
    const auto placed = placed_quantities(*gateway);
    ASSERT_EQ(placed.size(), before + 1);
    EXPECT_EQ(placed.back(), k.shift_x);
    EXPECT_EQ(*call(dispatcher, "disconnect_broker"), nullptr);
  }
}

const std::string kStillFilling = "Nothing left to close for AAPL: earlier closes are still being filled";

// Long 10: Shift+X's SELL 10 is answered Submitted; R, and the close fills as TWS's listing of the open orders
// ends, so that the listing no longer names it and its fill comes after the end. The refresh's positions are read
// after its listing, so they hold the fill: until they land the close counts, and then nothing is left.
TEST_F(IbkrEndToEndTest, ACloseThatFillsAsTheListingEndsNeverSellsTwice) {
  auto kept = std::make_shared<KeptOrders>();
  kept->positions_follow_fills = true;
  kept->markets_fill_at_listing = true;
  auto gateway = case_gateway(kept);
  ASSERT_TRUE(call(dispatcher, "connect_broker"));
  ASSERT_TRUE(call(dispatcher, "close_symbol_position", {{"symbol", "AAPL"}, {"fraction", 1.0}}));
  ASSERT_TRUE(testkit::eventually([&] { return status_of(last_state(), "50") == "WORKING"; }));

  int asked_before = 0;
  {
    std::lock_guard lock(kept->m);
    kept->hold_positions = true;
    asked_before = kept->positions_asked;
  }
  // However the test ends, the gateway's session is let go.
  const std::unique_ptr<KeptOrders, void (*)(KeptOrders*)> released(kept.get(),
                                                                   [](KeptOrders* k) { k->release_positions(); });
  auto refreshed = std::make_shared<std::promise<Answer>>();
  auto refresh_done = refreshed->get_future();
  dispatcher.invoke("refresh", nlohmann::json::object(), "main", [refreshed](Answer a) { refreshed->set_value(a); });
  // The listing has ended and the fill has come; the refresh's positions are asked for and held.
  ASSERT_TRUE(testkit::eventually([&] {
    std::lock_guard lock(kept->m);
    return kept->positions_asked > asked_before;
  }));
  ASSERT_TRUE(testkit::eventually([&] { return status_of(last_state(), "50") == "FILLED"; })) << last_state().dump();
  EXPECT_EQ(error_of(call(dispatcher, "close_symbol_position", {{"symbol", "AAPL"}, {"fraction", 1.0}})),
            kStillFilling);

  kept->release_positions();
  ASSERT_EQ(refresh_done.wait_for(testkit::kAnswerLimit), std::future_status::ready);
  EXPECT_TRUE(last_state()["positions"].empty()) << last_state().dump();
  EXPECT_EQ(error_of(call(dispatcher, "close_symbol_position", {{"symbol", "AAPL"}, {"fraction", 1.0}})),
            "No position found for AAPL");
  EXPECT_EQ(placed_quantities(*gateway), std::vector<std::string>{"10"});
  EXPECT_EQ(*call(dispatcher, "disconnect_broker"), nullptr);
}

// Another program's SELL 4 rests on the long 10 and fills in TWS between the refresh's two reads, whichever it
// makes first: Shift+X then sells only the 6 the account holds.
TEST_F(IbkrEndToEndTest, AnOrderThatFillsBetweenTheRefreshsReadsLeavesWhatTheAccountHolds) {
  auto kept = resting_sell(7, "4", "7777");
  auto gateway = case_gateway(kept);
  ASSERT_TRUE(call(dispatcher, "connect_broker"));
  ASSERT_EQ(status_of(last_state(), "7"), "WORKING");
  {
    std::lock_guard lock(kept->m);
    kept->fill_after_next_read = std::make_pair(std::string("9"), 7);
  }
  ASSERT_TRUE(call(dispatcher, "refresh"));
  ASSERT_TRUE(call(dispatcher, "close_symbol_position", {{"symbol", "AAPL"}, {"fraction", 1.0}}));
  EXPECT_TRUE(testkit::eventually([&] { return !placed_quantities(*gateway).empty(); }));
  EXPECT_EQ(placed_quantities(*gateway), std::vector<std::string>{"6"}) << last_state().dump();
  EXPECT_EQ(*call(dispatcher, "disconnect_broker"), nullptr);
}

// Short 17: Shift+X's BUY 17 fills, and at once a market SELL 5 fills. Once positions read after both fills land,
// the close has ended whatever the SELL did to the position: the next Shift+X buys the 5 that are left.
TEST_F(IbkrEndToEndTest, AFilledCloseEndsWhenAnotherFillLandsInTheSamePositions) {
  auto kept = std::make_shared<KeptOrders>();
  kept->position = "-17";
  kept->positions_follow_fills = true;
  auto gateway = case_gateway(kept);
  ASSERT_TRUE(call(dispatcher, "connect_broker"));
  ASSERT_TRUE(call(dispatcher, "close_symbol_position", {{"symbol", "AAPL"}, {"fraction", 1.0}}));
  nlohmann::json sell{{"symbol", "AAPL"}, {"side", "SELL"}, {"orderType", "MARKET"}, {"quantity", 5}};
  sell.update({{"price", nullptr}, {"stopPrice", nullptr}, {"tif", "DAY"}});
  ASSERT_TRUE(call(dispatcher, "place_order", sell));
  ASSERT_TRUE(testkit::eventually(
      [&] { return status_of(last_state(), "50") == "FILLED" && status_of(last_state(), "51") == "FILLED"; }));

  ASSERT_TRUE(call(dispatcher, "refresh"));
  ASSERT_EQ(last_state()["positions"][0]["quantity"], -5) << last_state().dump();
  EXPECT_EQ(error_of(call(dispatcher, "close_symbol_position", {{"symbol", "AAPL"}, {"fraction", 1.0}})),
            "<ok: \"Order 52 submitted\">");
  EXPECT_TRUE(testkit::eventually([&] { return placed_quantities(*gateway).size() >= 3; }));
  EXPECT_EQ(placed_quantities(*gateway), (std::vector<std::string>{"17", "5", "5"}));
  EXPECT_EQ(*call(dispatcher, "disconnect_broker"), nullptr);
}

// TWS reports an error on no request (id -1) while it lists the open orders, and ends the listing empty: the
// listing ends nothing, the refresh says it failed, and the working SELL 4 still holds its part of the position.
TEST_F(IbkrEndToEndTest, AListingDuringWhichTwsReportedAnErrorEndsNothing) {
  auto kept = std::make_shared<KeptOrders>();
  auto gateway = case_gateway(kept);
  ASSERT_TRUE(call(dispatcher, "connect_broker"));
  place_sell_4();
  const std::string key = kept->clients.at(0) + ":50";
  ASSERT_TRUE(testkit::eventually([&] { return shown_order(key).value("status", "") == "WORKING"; }));
  {
    std::lock_guard lock(kept->m);
    kept->error_in_next_listing =
        "Error validating request.-'bW' : cause - The API interface is currently in Read-Only mode.";
  }
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(call(dispatcher, "refresh"));
  const auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, ::testing::HasSubstr("[refresh] get_orders failed: config error: Failed to fetch open orders: TWS error 321: "
                                        "Error validating request."));
  EXPECT_EQ(shown_order(key).value("status", ""), "WORKING") << last_state().dump();
  ASSERT_TRUE(call(dispatcher, "close_symbol_position", {{"symbol", "AAPL"}, {"fraction", 1.0}}));
  EXPECT_TRUE(testkit::eventually([&] { return placed_quantities(*gateway).size() >= 2; }));
  EXPECT_EQ(placed_quantities(*gateway), (std::vector<std::string>{"4", "6"}));
  EXPECT_EQ(*call(dispatcher, "disconnect_broker"), nullptr);
}

}  // namespace
}  // namespace orvane::app::testing
