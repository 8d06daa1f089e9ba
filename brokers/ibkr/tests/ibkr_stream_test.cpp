// The stream's three threads against the fake gateway, on shortened timers: what each sends, and that every
// one of them ends with its connection, so the channel closes.
#include "ibkr/ibkr_stream.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>

#include "ibkr/ibkr_connect.hpp"
#include "paper_connect.hpp"
#include "testkit/eventually.hpp"
#include "tws_account_gateway.hpp"

namespace orvane::ibkr {
namespace {

using testing::HasSubstr;
using testing::Not;
using testkit::tws::FakeTwsSession;
using testkit::tws::Fields;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Streaming {
  explicit Streaming(test::TwsAccountScript script, std::chrono::milliseconds poll = 300ms)
      : gateway(test::account_gateway(std::move(script))) {
    IbkrConnectServices s;
    s.connect_counter = &counter;
    s.stream = {poll, 20ms, 20ms, 20ms};
    connection = test::paper_connect(gateway, s);
    if (!connection.stream) return;
    started_at = Clock::now();
    auto started = connection.stream->start();
    EXPECT_TRUE(started) << started.error().to_string();
    if (started) {
      events = std::move(started->events);
      end = std::move(started->end);
      thread = std::move(started->thread);
    }
  }
  ~Streaming() {
    if (connection.broker) connection.broker->disconnect();
  }

  // The next event of kind K, skipping the others; nullopt when none comes within a generous limit.
  template <class K>
  std::optional<K> next() {
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
      auto e = events.blocking_recv_for(100ms);
      if (!e) {
        if (e.error() == runtime::RecvError::Closed) return std::nullopt;
        continue;
      }
      if (auto* k = std::get_if<K>(&e->kind)) return std::move(*k);
    }
    return std::nullopt;
  }
  // Whether the channel closes (every thread let go of its sender) within a generous limit.
  bool closes() {
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
      auto e = events.blocking_recv_for(100ms);
      if (!e && e.error() == runtime::RecvError::Closed) return true;
    }
    return false;
  }
  std::size_t requests(const std::string& id) const {
    std::size_t n = 0;
    for (auto& f : gateway.received(0)) n += !f.empty() && f.front() == id;
    return n;
  }

  std::atomic<std::int32_t> counter{0};
  testkit::tws::FakeTwsGateway gateway;
  core::BrokerConnection connection;
  Clock::time_point started_at;
  runtime::UnboundedReceiver<core::BrokerEvent> events;
  std::shared_ptr<core::StreamEnd> end;
  // Ending it stops the polling thread, so it is kept for the whole test and goes first.
  core::StreamThread thread;
};

TEST(IbkrPositionPolling, PositionsComeOncePerPeriodAndNeverBeforeTheFirst) {
  test::TwsAccountScript script;
  script.positions = {testkit::tws::position("DU111", "265598", "AAPL", "-100", "50")};
  Streaming s(script, 300ms);
  std::vector<Clock::time_point> arrivals;
  for (int i = 0; i < 3; ++i) {
    auto p = s.next<core::BrokerEvent::Positions>();
    ASSERT_TRUE(p) << "poll " << i;
    arrivals.push_back(Clock::now());
    EXPECT_EQ(p->account_id, "DU111");
    ASSERT_EQ(p->positions.size(), 1u);
    EXPECT_EQ(p->positions[0].quantity, -100);
    EXPECT_EQ(p->positions[0].cost, 5000);
  }
  // The n-th poll follows n whole periods of sleep, so these lower bounds hold on any machine; nothing here
  // bounds them above.
  EXPECT_GE(arrivals[0] - s.started_at, 300ms);
  EXPECT_GE(arrivals[2] - s.started_at, 3 * 300ms);
  // The connect's own request, then one per poll.
  EXPECT_GE(s.requests("61"), 4u);
}

TEST(IbkrPositionPolling, AnAccountWithoutPositionsIsSentAsAnEmptyListAndASwitchIsFollowed) {
  test::TwsAccountScript script;
  script.managed_accounts = "DU111,DU222";
  script.positions = {testkit::tws::position("DU222", "265598", "AAPL", "5", "100")};
  Streaming s(script, 100ms);
  auto p = s.next<core::BrokerEvent::Positions>();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->account_id, "DU111");
  EXPECT_TRUE(p->positions.empty());

  ASSERT_TRUE(s.connection.broker->switch_account("DU222"));
  ASSERT_TRUE(testkit::eventually([&] {
    auto next = s.next<core::BrokerEvent::Positions>();
    return next && next->account_id == "DU222" && next->positions.size() == 1;
  }));
}

// The snapshot takes positions that follow an order's end as showing all it took: positions read while an order
// was reported (its fill perhaps not in them) are read again rather than sent after it.
TEST(IbkrPositionPolling, PositionsReadWhileAnOrderWasReportedAreReadAgain) {
  std::promise<void> order_seen;
  std::shared_future<void> seen = order_seen.get_future().share();
  std::atomic<int> asked{0};
  test::TwsAccountScript script;
  script.more["61"] = [&asked, seen](FakeTwsSession& s, const Fields&) {
    const int n = ++asked;
    if (n <= 2) {
      if (n == 2) {
        // The order fills in TWS while the first poll is answered, with the position as it stood before.
        testkit::tws::OpenOrderFixture o;
        o.account = "DU111";
        o.status = "Filled";
        s.send(testkit::tws::open_order(o));
        (void)seen.wait_for(10s);
      }
      s.send(testkit::tws::position("DU111", "265598", "AAPL", "100", "50"));
    }
    s.send({"62", "1"});
  };
  Streaming s(script, 100ms);
  auto filled = s.next<core::BrokerEvent::Orders>();
  ASSERT_TRUE(filled);
  order_seen.set_value();
  auto p = s.next<core::BrokerEvent::Positions>();
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->positions.empty()) << "the positions read before the fill was reported were sent after it";
  EXPECT_GE(asked.load(), 3);
}

TEST(IbkrOrderUpdates, EachChangedOrderIsSentAloneWithItsLatestStatus) {
  test::TwsAccountScript script;
  script.next_order_id = 40;
  // TWS's answers to an order: here the status before the order's record, and reports that change nothing.
  script.more["3"] = [](FakeTwsSession& s, const Fields& f) {
    const int id = std::stoi(f.at(1));
    s.send(testkit::tws::order_status(id, "PreSubmitted", "10", "90", "190.1"));
    testkit::tws::OpenOrderFixture o;
    o.order_id = id;
    o.account = "DU111";
    o.status = "PreSubmitted";
    s.send(testkit::tws::open_order(o));
    s.send(testkit::tws::error_message(std::to_string(id), "399", "Order message: warning"));
    s.send({"59", "1", "0001f4e8.6579b.01.01", "1.0", "USD", "1.7976931348623157E308", "1.7976931348623157E308", ""});
    s.send(testkit::tws::order_status(id, "Submitted", "10", "90", "190.1"));
    // A status of an order whose record never comes sends nothing.
    s.send(testkit::tws::order_status(999, "Submitted"));
    o.order_id = 7;
    o.account = "DU222";
    o.status = "Submitted";
    s.send(testkit::tws::open_order(o));
  };
  Streaming s(script, 60s);
  core::OrderRequest r;
  r.symbol = "AAPL";
  r.side = "SELL";
  r.order_type = "LIMIT";
  r.quantity = 100;
  r.price = 190.25;
  r.tif = "GTC";
  ASSERT_EQ(s.connection.broker->place_order(r).value_or(""), "Order 40 submitted");

  auto merged = s.next<core::BrokerEvent::Orders>();
  ASSERT_TRUE(merged);
  EXPECT_TRUE(merged->changed_only);
  EXPECT_EQ(merged->account_id, "DU111");
  ASSERT_EQ(merged->orders.size(), 1u);
  const auto& o = merged->orders[0];
  EXPECT_EQ(o.orderId, "2001:40");
  EXPECT_EQ(o.status, "PENDING");
  EXPECT_EQ(o.filledQuantity, 10);
  EXPECT_EQ(o.remainingQuantity, 90);
  EXPECT_EQ(o.averagePrice, 190.1);

  auto working = s.next<core::BrokerEvent::Orders>();
  ASSERT_TRUE(working);
  ASSERT_EQ(working->orders.size(), 1u);
  EXPECT_EQ(working->orders[0].orderId, "2001:40");
  EXPECT_EQ(working->orders[0].status, "WORKING");

  // Another account's order is filed under that account, not under the current one.
  auto other = s.next<core::BrokerEvent::Orders>();
  ASSERT_TRUE(other);
  EXPECT_EQ(other->account_id, "DU222");
  EXPECT_EQ(other->orders.at(0).orderId, "2001:7");
}

core::OrderRequest limit_buy(std::string symbol) {
  core::OrderRequest r;
  r.symbol = std::move(symbol);
  r.side = "BUY";
  r.order_type = "LIMIT";
  r.quantity = 25;
  r.price = 12.5;
  r.tif = "DAY";
  return r;
}

// The key of the script's order `id`, placed on this connection (client 2001).
std::string key(int id) { return "2001:" + std::to_string(id); }

// The stream's one-order events up to the order keyed `last`, as "key STATUS reason".
std::vector<std::string> orders_until(Streaming& s, const std::string& last) {
  std::vector<std::string> seen;
  while (auto e = s.next<core::BrokerEvent::Orders>()) {
    const core::Order& o = e->orders.at(0);
    seen.push_back(o.orderId.value_or("") + " " + o.status.value_or("") +
                   (o.rejectReason ? " " + *o.rejectReason : ""));
    if (o.orderId == last) break;
  }
  return seen;
}

// An order that closes the script's answers: once it arrives, everything sent before it has been read.
Fields last_order(int id) {
  testkit::tws::OpenOrderFixture o;
  o.order_id = id;
  o.account = "DU111";
  o.status = "Submitted";
  return testkit::tws::open_order(o);
}

// A script that numbers orders from 40 and hands `answer` the record of each order placed, in account DU111.
test::TwsAccountScript answering_orders(std::function<void(FakeTwsSession&, testkit::tws::OpenOrderFixture&)> answer) {
  test::TwsAccountScript script;
  script.next_order_id = 40;
  script.more["3"] = [answer = std::move(answer)](FakeTwsSession& s, const Fields& f) {
    testkit::tws::OpenOrderFixture o;
    o.order_id = std::stoi(f.at(1));
    o.account = "DU111";
    answer(s, o);
  };
  return script;
}

TEST(IbkrOrderRejections, AnErrorThatRefusesAPlacedOrderRejectsItAndWarningsDoNot) {
  struct Case {
    const char* code;
    bool rejects;
  } cases[] = {
      {"201", true},    {"110", true},    {"200", true},    {"203", true},    // refused, no contract, not allowed
      {"399", false},   {"2109", false},  {"404", false},                       // warnings, a short sale held
      {"202", false},   {"161", false},   {"10147", false}, {"10148", false},  // answers to a cancel
  };
  test::TwsAccountScript script;
  script.next_order_id = 40;
  // Each order is answered with its case's error message alone, as TWS does for an order it will not take.
  script.more["3"] = [&cases](FakeTwsSession& s, const Fields& f) {
    const int id = std::stoi(f.at(1));
    const auto& c = cases[id - 40];
    s.send(testkit::tws::error_message(f.at(1), c.code, std::string("Message ") + c.code));
    if (id - 40 + 1 == static_cast<int>(std::size(cases))) s.send(last_order(7));
  };
  testing::internal::CaptureStderr();
  std::vector<std::string> seen;
  {
    Streaming s(script, 60s);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      ASSERT_TRUE(s.connection.broker->place_order(limit_buy("AAPL"))) << cases[i].code;
    }
    seen = orders_until(s, key(7));
  }
  const auto err = testing::internal::GetCapturedStderr();
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string message = std::string("Message ") + cases[i].code;
    if (cases[i].rejects) {
      expected.push_back(key(static_cast<int>(40 + i)) + " REJECTED " + message);
      EXPECT_THAT(err, HasSubstr("[ibkr] ORDER REJECTED: symbol=AAPL reason=" + message + "\n"));
    } else {
      EXPECT_THAT(err, Not(HasSubstr(message))) << cases[i].code;
    }
  }
  expected.push_back(key(7) + " WORKING");
  EXPECT_EQ(seen, expected);
}

TEST(IbkrOrderRejections, ARejectedOrderIsTheOrderThatWasPlaced) {
  test::TwsAccountScript script;
  script.next_order_id = 40;
  script.more["3"] = [](FakeTwsSession& s, const Fields& f) {
    s.send(testkit::tws::order_rejected(std::stoi(f.at(1)), "Insufficient buying power"));
  };
  Streaming s(script, 60s);
  core::OrderRequest r = limit_buy("MSFT");
  r.side = "SELL";
  r.tif = "GTC";
  ASSERT_EQ(s.connection.broker->place_order(r).value_or(""), "Order 40 submitted");
  auto e = s.next<core::BrokerEvent::Orders>();
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->changed_only);
  EXPECT_EQ(e->account_id, "DU111");
  ASSERT_EQ(e->orders.size(), 1u);
  const core::Order& o = e->orders[0];
  EXPECT_EQ(o.orderId, "2001:40");
  EXPECT_EQ(o.orderChainId, "2001:40");
  EXPECT_EQ(o.account, "DU111");
  EXPECT_EQ(o.instrument, "MSFT");
  EXPECT_EQ(o.side, "SELL");
  EXPECT_EQ(o.type, "LIMIT");
  EXPECT_EQ(o.quantity, 25);
  EXPECT_EQ(o.limitPrice, 12.5);
  EXPECT_EQ(o.tif, "GTC");
  EXPECT_EQ(o.status, "REJECTED");
  EXPECT_EQ(o.rejectReason, "Order rejected - reason:Insufficient buying power");
}

// An order first shown before TWS named its perm id stays that one row once TWS does: refused before its record
// came (40), or recorded first without a perm id and given one by its status (41).
TEST(IbkrOrderUpdates, AnOrderKeepsItsKeyWhenItsPermIdComesLater) {
  auto script = answering_orders([](FakeTwsSession& s, testkit::tws::OpenOrderFixture& o) {
    const int id = o.order_id;
    if (id == 40) {
      s.send(testkit::tws::order_rejected(id, "No trading permissions"));
      o.status = "Inactive";
      s.send(testkit::tws::open_order(o));
      s.send(testkit::tws::order_status(id, "Cancelled", "0", "100"));
      return;
    }
    o.perm_id = "0";
    o.status = "Submitted";
    s.send(testkit::tws::open_order(o));
    s.send(testkit::tws::order_status(id, "Filled", "100", "0", "190"));
    s.send(last_order(7));
  });
  Streaming s(script, 60s);
  ASSERT_TRUE(s.connection.broker->place_order(limit_buy("AAPL")));
  ASSERT_TRUE(s.connection.broker->place_order(limit_buy("AAPL")));
  const std::string reason = " Order rejected - reason:No trading permissions";
  EXPECT_EQ(orders_until(s, key(7)), (std::vector<std::string>{
                                          key(40) + " REJECTED" + reason,
                                          key(40) + " REJECTED" + reason,
                                          key(40) + " REJECTED" + reason,
                                          key(41) + " WORKING",
                                          key(41) + " FILLED",
                                          key(7) + " WORKING",
                                      }));
}

TEST(IbkrOrderRejections, OnlyALiveOrderOfThisConnectionIsRejectedAndOnlyOnce) {
  auto script = answering_orders([](FakeTwsSession& s, testkit::tws::OpenOrderFixture& o) {
    const int id = o.order_id;
    if (id == 40) {
      // Filled before TWS's late word on it: the fill stands.
      o.status = "Submitted";
      s.send(testkit::tws::open_order(o));
      s.send(testkit::tws::order_status(id, "Filled", "100", "0", "190"));
      s.send(testkit::tws::order_rejected(id, "late"));
      return;
    }
    // Inactive before the reason; the reason once, however often TWS repeats it; then the order's end.
    o.status = "Inactive";
    s.send(testkit::tws::open_order(o));
    s.send(testkit::tws::order_rejected(id, "No trading permissions"));
    s.send(testkit::tws::order_rejected(id, "No trading permissions"));
    s.send(testkit::tws::order_status(id, "Cancelled", "0", "100"));
    // Another client's order: TWS's error on its id is not about an order of this connection.
    o.order_id = 900;
    o.status = "Submitted";
    s.send(testkit::tws::open_order(o));
    s.send(testkit::tws::order_rejected(900, "not ours"));
    s.send(last_order(7));
  });
  Streaming s(script, 60s);
  ASSERT_TRUE(s.connection.broker->place_order(limit_buy("AAPL")));
  ASSERT_TRUE(s.connection.broker->place_order(limit_buy("AAPL")));
  const std::string reason = "Order rejected - reason:No trading permissions";
  EXPECT_EQ(orders_until(s, key(7)), (std::vector<std::string>{
                                          key(40) + " WORKING",
                                          key(40) + " FILLED",
                                          key(41) + " REJECTED",
                                          key(41) + " REJECTED " + reason,
                                          key(41) + " REJECTED " + reason,
                                          key(900) + " WORKING",
                                          key(7) + " WORKING",
                                      }));
}

TEST(IbkrPnl, AnUpdateGivesMetricsWithTheAccountSummary) {
  test::TwsAccountScript script;
  script.summary = {{"DU111", "AvailableFunds", "900"},
                    {"DU111", "EquityWithLoanValue", "1200"},
                    {"DU111", "NetLiquidation", "1000"},
                    {"DU111", "SettledCash", "800"},
                    {"DU222", "BuyingPower", "5"}};
  script.more["92"] = [](FakeTwsSession& s, const Fields& f) {
    s.send(testkit::tws::pnl(f.at(1), "12.5", "30", "4.5"));
  };
  Streaming s(script, 60s);
  auto m = s.next<core::BrokerEvent::AccountMetrics>();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->account_id, "DU111");
  core::AccountMetrics expected;
  expected.availableFunds = 900;
  expected.equity = 1200;
  expected.netLiquidation = 1000;
  expected.openPl = 30;
  expected.dayClosedPl = 4.5;
  expected.dayNetPl = 12.5;
  EXPECT_EQ(m->metrics, expected);  // settled cash is read but never shown
}

TEST(IbkrPnl, ARefusedSummaryLeavesOnlyTheProfitAndLoss) {
  test::TwsAccountScript script;
  script.summary_error_code = "321";
  script.more["92"] = [](FakeTwsSession& s, const Fields& f) { s.send(testkit::tws::pnl(f.at(1), "-3")); };
  Streaming s(script, 60s);
  auto m = s.next<core::BrokerEvent::AccountMetrics>();
  ASSERT_TRUE(m);
  core::AccountMetrics bare;
  bare.dayClosedPl = 0;
  bare.dayNetPl = -3;
  EXPECT_EQ(m->metrics, bare);
  // One summary request for the connect, one for the update.
  EXPECT_TRUE(testkit::eventually([&] { return s.requests("62") == 2; }));
}

TEST(IbkrPnl, AFigureTwsLeavesUnsetIsAbsentFromTheMetrics) {
  using testkit::tws::kUnsetDouble;
  test::TwsAccountScript script;
  script.more["92"] = [](FakeTwsSession& s, const Fields& f) {
    s.send(testkit::tws::pnl(f.at(1), kUnsetDouble, kUnsetDouble, "2"));
  };
  Streaming s(script, 60s);
  auto m = s.next<core::BrokerEvent::AccountMetrics>();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->metrics.dayNetPl, std::nullopt);
  EXPECT_EQ(m->metrics.openPl, std::nullopt);
  EXPECT_EQ(m->metrics.dayClosedPl, 2);
}

// reqPnL: message id, request id, account, model code.
TEST(IbkrPnl, TheSubscriptionFollowsTheCurrentAccount) {
  test::TwsAccountScript script;
  script.managed_accounts = "DU111,DU222";
  script.more["92"] = [](FakeTwsSession& s, const Fields& f) {
    s.send(testkit::tws::pnl(f.at(1), f.at(2) == "DU111" ? "1" : "2"));
  };
  Streaming s(script, 60s);
  auto first = s.next<core::BrokerEvent::AccountMetrics>();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->account_id, "DU111");
  EXPECT_EQ(first->metrics.dayNetPl, 1);

  ASSERT_TRUE(s.connection.broker->switch_account("DU222"));
  // The snapshot learns of the switch before switch_account returns: TWS would not tell it.
  auto told = s.events.try_recv();
  ASSERT_TRUE(told);
  ASSERT_TRUE(std::holds_alternative<core::BrokerEvent::AccountSwitched>(told->kind));
  EXPECT_EQ(std::get<core::BrokerEvent::AccountSwitched>(told->kind).account_id, "DU222");

  auto moved = s.next<core::BrokerEvent::AccountMetrics>();
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->account_id, "DU222");
  EXPECT_EQ(moved->metrics.dayNetPl, 2);
  // The old account's subscription is cancelled (cancelPnL with its request id) before the new one is asked.
  std::vector<Fields> pnl_requests;
  for (auto& f : s.gateway.received(0)) {
    if (!f.empty() && (f.front() == "92" || f.front() == "93")) pnl_requests.push_back(f);
  }
  ASSERT_EQ(pnl_requests.size(), 3u);
  EXPECT_EQ(pnl_requests[0].at(2), "DU111");
  EXPECT_EQ(pnl_requests[1], (Fields{"93", pnl_requests[0].at(1)}));
  EXPECT_EQ(pnl_requests[2].at(0), "92");
  EXPECT_EQ(pnl_requests[2].at(2), "DU222");
}

TEST(IbkrPositionPolling, AGatewayThatStopsAnsweringIsGivenUpOnAtThePollsLimit) {
  test::TwsAccountScript script;
  testing::internal::CaptureStderr();
  {
    Streaming s(script, 100ms);
    ASSERT_TRUE(s.next<core::BrokerEvent::Positions>());
    // The socket stays up; only the answers stop.
    s.gateway.stall();
    EXPECT_TRUE(s.closes());
    ASSERT_TRUE(s.end);
    EXPECT_EQ(s.end->why(), std::optional<std::string>("server stopped answering"));
    s.gateway.resume();
  }
  const auto err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("[ibkr] TWS/Gateway did not answer the positions request within 2 s — closing the "
                             "connection\n"));
  EXPECT_THAT(err, HasSubstr("[ibkr] P&L stream thread exited\n"));
  EXPECT_THAT(err, HasSubstr("[ibkr] order stream thread exited\n"));
}

core::OrderRequest unanswered_order(std::string side, std::string symbol, std::string type, double quantity,
                                    std::optional<double> price) {
  core::OrderRequest r = limit_buy(std::move(symbol));
  r.side = std::move(side);
  r.order_type = std::move(type);
  r.quantity = quantity;
  r.price = price;
  return r;
}

TEST(IbkrUnconfirmedOrders, AConnectionLostBeforeTwsAnsweredAnOrderNamesIt) {
  enum class End { GatewayDrops, GatewayStopsAnswering, Disconnect };
  struct Case {
    std::string name;
    End end;
    // The stream's end as the trader is told it; none where the trader asked for the end.
    std::optional<std::string> reason;
  } cases[] = {
      {"the gateway drops the connection", End::GatewayDrops, "server closed connection"},
      {"the gateway stops answering", End::GatewayStopsAnswering, "server stopped answering"},
      {"the trader disconnects", End::Disconnect, std::nullopt},
  };
  // A warning (399: not before the market opens) is no word of TWS having the order.
  const std::string order_42 =
      "Order 42 (BUY 25 AAPL LMT 12.5) was sent but TWS never confirmed it before the connection was lost: check "
      "the orders after reconnecting";
  const std::string order_43 =
      "Order 43 (BUY 3 AAPL LMT 150.25) was sent but TWS never confirmed it before the connection was lost: check "
      "the orders after reconnecting";
  const std::string order_44 =
      "Order 44 (SELL 2 MSFT MKT) was sent but TWS never confirmed it before the connection was lost: check the "
      "orders after reconnecting";
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    test::TwsAccountScript script;
    script.next_order_id = 40;
    // TWS answers 40 with its record and 41 with a status alone: each is at TWS. It answers 42 with a warning
    // alone, and says nothing of 43 and 44.
    script.more["3"] = [](FakeTwsSession& s, const Fields& f) {
      const int id = std::stoi(f.at(1));
      if (id == 40) s.send(last_order(40));
      if (id == 41) s.send(testkit::tws::order_status(41, "PreSubmitted"));
      if (id == 42) {
        s.send(testkit::tws::error_message("42", "399", "Order message: warning"));
        s.send(last_order(7));
      }
    };
    testing::internal::CaptureStderr();
    {
      Streaming s(script, k.end == End::GatewayStopsAnswering ? 100ms : 60s);
      for (int i = 0; i < 3; ++i) ASSERT_TRUE(s.connection.broker->place_order(limit_buy("AAPL")));
      ASSERT_EQ(orders_until(s, key(7)), (std::vector<std::string>{key(40) + " WORKING", key(7) + " WORKING"}));
      if (k.end == End::GatewayStopsAnswering) s.gateway.stall();
      ASSERT_TRUE(s.connection.broker->place_order(unanswered_order("BUY", "AAPL", "LIMIT", 3, 150.25)));
      ASSERT_TRUE(s.connection.broker->place_order(unanswered_order("SELL", "MSFT", "MARKET", 2, std::nullopt)));
      if (k.end == End::GatewayDrops) s.gateway.drop_clients();
      if (k.end == End::Disconnect) s.connection.broker->disconnect();
      ASSERT_TRUE(s.closes());
      ASSERT_TRUE(s.end);
      if (k.reason) {
        EXPECT_EQ(s.end->why(), *k.reason + "; " + order_42 + "; " + order_43 + "; " + order_44);
      } else {
        EXPECT_EQ(s.end->why(), std::nullopt) << "a disconnect asked for is no lost connection";
      }
      s.gateway.resume();
    }
    const auto err = testing::internal::GetCapturedStderr();
    for (const auto& unconfirmed : {order_42, order_43, order_44}) {
      EXPECT_THAT(err, HasSubstr("[ibkr] " + unconfirmed + "\n"));
    }
    for (const char* answered : {"Order 40 ", "Order 41 "}) EXPECT_THAT(err, Not(HasSubstr(answered)));
  }
}

// TWS sends every client's orders on the connection: another client's order 40, and two orders placed by hand
// (order id 0), arrive as this connection places its own order 40, of which TWS then says nothing before the
// connection drops. Each is an order of its own, and the other client's 40 answers nothing of ours.
TEST(IbkrOrderUpdates, EveryClientsOrderIsKnownAsItself) {
  test::TwsAccountScript script;
  script.next_order_id = 40;
  script.more["3"] = [](FakeTwsSession& s, const Fields&) {
    struct Theirs {
      int order_id;
      const char* client;
      const char* perm;
      const char* quantity;
    } theirs[] = {{40, "9", "801", "10"}, {0, "0", "802", "4"}, {0, "0", "803", "6"}};
    for (const auto& t : theirs) {
      testkit::tws::OpenOrderFixture o;
      o.order_id = t.order_id;
      o.client_id = t.client;
      o.perm_id = t.perm;
      o.quantity = t.quantity;
      o.account = "DU111";
      o.status = "Submitted";
      s.send(testkit::tws::open_order(o));
      s.send(testkit::tws::order_status(t.order_id, "Submitted", "0", t.quantity, "0", t.client, t.perm));
    }
    s.send(last_order(7));
  };
  testing::internal::CaptureStderr();
  core::AppState shown;
  {
    Streaming s(script, 60s);
    shown = s.connection.initial_state;
    ASSERT_EQ(s.connection.broker->place_order(limit_buy("AAPL")).value_or(""), "Order 40 submitted");
    std::vector<std::string> seen;
    while (auto e = s.next<core::BrokerEvent::Orders>()) {
      const core::Order o = e->orders.at(0);
      shown.apply_event(core::BrokerEvent{std::move(*e)});
      seen.push_back(o.orderId.value_or("") + " " + o.status.value_or(""));
      if (o.orderId == key(7)) break;
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"9:40 WORKING", "9:40 WORKING", "0:0:802 WORKING",
                                              "0:0:802 WORKING", "0:0:803 WORKING", "0:0:803 WORKING",
                                              key(7) + " WORKING"}));
    s.gateway.drop_clients();
    ASSERT_TRUE(s.closes());
    ASSERT_TRUE(s.end);
    EXPECT_THAT(s.end->why().value_or(""), HasSubstr("Order 40 (BUY 25 AAPL LMT 12.5) was sent but TWS never "
                                                     "confirmed it"));
  }
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("[ibkr] Order 40 (BUY 25 AAPL LMT 12.5)"));
  std::vector<std::string> listed;
  for (const auto& o : shown.orders) listed.push_back(*o.orderId + " " + std::to_string(*o.quantity));
  EXPECT_EQ(listed, (std::vector<std::string>{"9:40 10.000000", "0:0:802 4.000000", "0:0:803 6.000000",
                                              key(7) + " 100.000000"}));
}

TEST(IbkrStreamHandle, ItsEndStopsThePollingThreadOnAConnectionThatStaysUp) {
  Streaming s(test::TwsAccountScript{}, 60s);
  core::StreamThread handle = std::move(s.thread);
  ASSERT_TRUE(handle.joinable());
  auto ended = std::async(std::launch::async, [&handle] { handle.stop_and_join(); });
  const bool stopped = ended.wait_for(10s) == std::future_status::ready;
  // Only the connection's end lets a polling thread that never saw the flag go, and the join with it.
  if (!stopped) s.connection.broker->disconnect();
  ended.wait();
  EXPECT_TRUE(stopped) << "ending the stream's handle left its polling thread running on a live connection: the "
                          "handle's end must raise the shutdown flag";
}

TEST(IbkrStreamEnd, EveryThreadEndsAfterDisconnectAndAfterTheGatewayDrops) {
  struct Case {
    std::string name;
    bool disconnect;
    std::string gateway_hangs_up_on;
  } cases[] = {
      {"disconnect at once after start", true, ""},
      {"the gateway drops the connection", false, "92"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    test::TwsAccountScript script;
    script.hang_up_on = k.gateway_hangs_up_on;
    testing::internal::CaptureStderr();
    {
      // A long poll period: the polling thread must not wait it out to see the end.
      Streaming s(script, 60s);
      if (k.disconnect) s.connection.broker->disconnect();
      EXPECT_TRUE(s.closes());
      EXPECT_LT(Clock::now() - s.started_at, 30s);
    }
    const auto err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("[ibkr] position polling thread exited\n"));
    EXPECT_THAT(err, HasSubstr("[ibkr] P&L stream thread exited\n"));
    EXPECT_THAT(err, HasSubstr("[ibkr] order stream thread exited\n"));
  }
}

}  // namespace
}  // namespace orvane::ibkr
