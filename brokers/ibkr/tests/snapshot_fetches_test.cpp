/*
 * Drives the three snapshot reads, positions, open orders and account summary, through a real
 * TwsClient connected to a scripted fake gateway. Each test fills a script with the messages to
 * send, connects, calls one fetch and checks the converted result. A read is complete only when
 * its end marker arrives, so the later tests withhold that marker, send an error or stay silent,
 * and check which kind of FetchError comes back. Positions and summary are filtered to one
 * account, while open orders are returned for all accounts.
 */
#include "ibkr/snapshot_fetches.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tws_account_gateway.hpp"

namespace orvane::ibkr {
namespace {

using testing::HasSubstr;
using testkit::tws::OpenOrderFixture;
using testkit::tws::order_status;
using testkit::tws::Fields;
using testkit::tws::position;

// A failed connect is recorded here without ending the test, because a fatal gtest assertion
// cannot be used in a function that returns a value. Callers therefore get a null pointer and must
// ASSERT on it before dereferencing.
std::shared_ptr<net::tws::TwsClient> connect(const testkit::tws::FakeTwsGateway& gw) {
  auto c = net::tws::TwsClient::connect(gw.address(), 1);
  EXPECT_TRUE(c) << (c ? "" : c.error().text);
  return c ? *c : nullptr;
}

TEST(IbkrFetchPositions, KeepsTheAccountsNonZeroRows) {
  test::TwsAccountScript script;
  // The MSFT row belongs to another account and the IBM row has a quantity of zero, so AAPL and
  // TSLA remain, in the order they were sent.
  script.positions = {position("DU999", "1", "MSFT", "10", "300"), position("DU111", "265598", "AAPL", "-100", "50"),
                      position("DU111", "2", "IBM", "0", "120"), position("DU111", "3", "TSLA", "0.5", "200")};
  auto gw = test::account_gateway(script);
  auto c = connect(gw);
  ASSERT_TRUE(c);
  auto p = ibkr_fetch_positions(*c, "DU111");
  ASSERT_TRUE(p) << p.error().text;
  ASSERT_EQ(p->size(), 2u);
  const auto& aapl = (*p)[0];
  // The uid joins account and contract id, which keeps the same contract held in two accounts
  // apart.
  EXPECT_EQ(aapl.uid, "DU111-265598");
  EXPECT_EQ(aapl.accountId, "DU111");
  ASSERT_TRUE(aapl.positionKey);
  EXPECT_EQ(aapl.positionKey->instrumentId, "265598");
  EXPECT_EQ(aapl.positionKey->positionCode, "AAPL");
  EXPECT_EQ(aapl.quantity, -100);
  // The total cost ignores the sign of the position: 100 short at 50 each gives 5000, not -5000.
  // The cost basis stays the price per share.
  EXPECT_EQ(aapl.cost, 5000);
  EXPECT_EQ(aapl.costBasis, 50);
  EXPECT_EQ(aapl.symbol, "AAPL");
  EXPECT_EQ(aapl.openCost, std::nullopt);
  EXPECT_EQ((*p)[1].quantity, 0.5);
  // The positions subscription is cancelled once read.
  EXPECT_TRUE(gw.wait_for(0, "64"));
}

// TWS lists every client's open orders: two clients' order 1 and two orders placed by hand (both order id 0)
// are four orders, each with its own status, however TWS orders the statuses and the records.
TEST(IbkrFetchOpenOrders, EveryClientsOrdersStayApartWhateverTheirIds) {
  // The last two rows have the same client and order id and differ only in perm id. Each filled
  // quantity is unique, so a status attached to the wrong order shows up in the result.
  struct Placed {
    int order_id;
    const char* client;
    const char* perm;
    const char* action;
    const char* filled;
  } placed[] = {{1, "2001", "501", "BUY", "1"}, {1, "9", "502", "SELL", "2"}, {0, "0", "503", "SELL", "3"},
                {0, "0", "504", "SELL", "4"}};
  for (const bool statuses_first : {false, true}) {
    SCOPED_TRACE(statuses_first ? "every status before the records" : "each status before its record");
    test::TwsAccountScript script;
    std::vector<Fields> records;
    for (const auto& p : placed) {
      OpenOrderFixture o;
      o.order_id = p.order_id;
      o.client_id = p.client;
      o.perm_id = p.perm;
      o.action = p.action;
      // The status always goes straight into the script. Its record follows at once in the first
      // pass, but in the second it is held in records and appended after all four statuses.
      script.open_orders.push_back(order_status(p.order_id, "Submitted", p.filled, "5", "190", p.client, p.perm));
      (statuses_first ? records : script.open_orders).push_back(testkit::tws::open_order(o));
    }
    script.open_orders.insert(script.open_orders.end(), records.begin(), records.end());
    auto gw = test::account_gateway(script);
    auto c = connect(gw);
    ASSERT_TRUE(c);
    auto orders = ibkr_fetch_open_orders(*c);
    ASSERT_TRUE(orders) << orders.error().text;
    std::vector<std::string> seen;
    for (const auto& o : *orders) {
      seen.push_back(*o.orderId + " " + *o.orderChainId + " " + *o.side + " " + std::to_string(*o.filledQuantity));
    }
    // The result follows the order of the records, and std::to_string prints a double with six
    // decimals, hence "1.000000".
    EXPECT_EQ(seen, (std::vector<std::string>{"2001:1 2001:1 BUY 1.000000", "9:1 9:1 SELL 2.000000",
                                              "0:0:503 0:0:503 SELL 3.000000", "0:0:504 0:0:504 SELL 4.000000"}));
  }
}

TEST(IbkrFetchOpenOrders, MergesTheStatusThatCameFirst) {
  OpenOrderFixture with_status, without, status_after, other_account;
  with_status.order_id = 1;
  without.order_id = 2;
  without.status = "Submitted";
  status_after.order_id = 3;
  status_after.status = "PreSubmitted";
  other_account.order_id = 4;
  other_account.account = "DU999";
  test::TwsAccountScript script;
  // Order 1 has its status before its record, order 2 has none, and order 3 gets one only
  // afterwards. Order 4 belongs to a different account.
  script.open_orders = {order_status(1, "Submitted", "40", "60", "189.5"), testkit::tws::open_order(with_status),
                        testkit::tws::open_order(without), testkit::tws::open_order(status_after),
                        order_status(3, "Filled", "100", "0", "190"), testkit::tws::open_order(other_account)};
  auto gw = test::account_gateway(script);
  auto c = connect(gw);
  ASSERT_TRUE(c);
  auto orders = ibkr_fetch_open_orders(*c);
  ASSERT_TRUE(orders) << orders.error().text;
  ASSERT_EQ(orders->size(), 4u);
  EXPECT_EQ((*orders)[0].orderId, "2001:1");
  EXPECT_EQ((*orders)[0].status, "WORKING");
  EXPECT_EQ((*orders)[0].filledQuantity, 40);
  EXPECT_EQ((*orders)[0].remainingQuantity, 60);
  EXPECT_EQ((*orders)[0].averagePrice, 189.5);
  // Without a status message the order falls back on the state in its own record, and the filled
  // quantity stays unknown.
  EXPECT_EQ((*orders)[1].status, "WORKING");
  EXPECT_EQ((*orders)[1].filledQuantity, std::nullopt);
  // A status after its order is not used by this read.
  EXPECT_EQ((*orders)[2].status, "PENDING");
  EXPECT_EQ((*orders)[2].averagePrice, std::nullopt);
  // Every account's orders come back, each with its own account.
  EXPECT_EQ((*orders)[3].account, "DU999");
}

TEST(IbkrAccountSummary, ReadsTheAccountsNumericRows) {
  test::TwsAccountScript script;
  // Rows for DU999 are skipped, so available funds is 80000 and not 1. Values are parsed as
  // numbers: "+99000.5" is accepted with its sign and "5e4" reads as 50000. "not a number" leaves
  // buying power without a value but does not fail the read or the other rows.
  script.summary = {{"DU111", "AccountType", "INDIVIDUAL"},  {"DU111", "NetLiquidation", "100250.75"},
                    {"DU999", "AvailableFunds", "1"},         {"DU111", "AvailableFunds", "80000"},
                    {"DU111", "BuyingPower", "not a number"}, {"DU111", "EquityWithLoanValue", "+99000.5"},
                    {"DU111", "TotalCashValue", "5e4"},       {"DU111", "UnrealizedPnL", "10", "BASE"},
                    {"DU111", "UnrealizedPnL", "12", "USD"},  {"DU111", "RealizedPnL", "-3.5", "USD"}};
  auto gw = test::account_gateway(script);
  auto c = connect(gw);
  ASSERT_TRUE(c);
  auto m = ibkr_account_summary(*c, "DU111");
  ASSERT_TRUE(m) << m.error().text;
  // There are two layers to check: the outer result says whether the read succeeded, the inner
  // optional whether it found any metrics.
  ASSERT_TRUE(*m);
  EXPECT_EQ((*m)->netLiquidation, 100250.75);
  EXPECT_EQ((*m)->availableFunds, 80000);
  EXPECT_EQ((*m)->stockBuyingPower, std::nullopt);
  EXPECT_EQ((*m)->equity, 99000.5);
  EXPECT_EQ((*m)->cashWithoutLoan, 50000);
  EXPECT_EQ((*m)->openPl, 12);  // the last ledger row wins
  EXPECT_EQ((*m)->dayClosedPl, -3.5);
  EXPECT_EQ((*m)->settledFunds, std::nullopt);
  EXPECT_EQ((*m)->dayNetPl, std::nullopt);
  EXPECT_EQ((*m)->dayOpenPl, std::nullopt);
  const auto sent = gw.received(0);
  // Field 0 of a sent message is its message id, and "62" is the summary request. The search must
  // have succeeded before the iterator is dereferenced.
  const auto request = std::find_if(sent.begin(), sent.end(), [](const auto& f) { return f[0] == "62"; });
  ASSERT_NE(request, sent.end());
  EXPECT_EQ((*request)[3], "All");
  EXPECT_EQ((*request)[4], std::string(kAccountSummaryTags));
  EXPECT_TRUE(gw.wait_for(0, "63"));  // cancelled once read
}

TEST(IbkrAccountSummary, NothingNumericForTheAccountIsNoMetrics) {
  test::TwsAccountScript script;
  script.summary = {{"DU999", "NetLiquidation", "1"}, {"DU111", "AccountType", "INDIVIDUAL"}};
  auto gw = test::account_gateway(script);
  auto c = connect(gw);
  ASSERT_TRUE(c);
  auto m = ibkr_account_summary(*c, "DU111");
  ASSERT_TRUE(m) << m.error().text;
  // The read succeeds with an empty optional, so a caller can tell an account without figures from
  // a failed request.
  EXPECT_EQ(*m, std::nullopt);
}

TEST(IbkrFetches, AnAnswerCutShortIsAnErrorNotAnEmptyAccount) {
  for (const char* request : {"61", "16", "62"}) {
    test::TwsAccountScript script;
    // The gateway sends the scripted rows and then closes instead of sending the end marker.
    // Positions and summary have already delivered a valid row by then, and that partial answer
    // must not be returned as a complete one.
    script.close_during = request;
    script.positions = {position("DU111", "1", "AAPL", "5", "10")};
    script.summary = {{"DU111", "NetLiquidation", "1"}};
    auto gw = test::account_gateway(script);
    auto c = connect(gw);
    ASSERT_TRUE(c);
    FetchError error;
    if (std::string(request) == "61") error = ibkr_fetch_positions(*c, "DU111").error();
    if (std::string(request) == "16") error = ibkr_fetch_open_orders(*c).error();
    if (std::string(request) == "62") error = ibkr_account_summary(*c, "DU111").error();
    EXPECT_TRUE(error.cut_short()) << request;
    EXPECT_THAT(error.text, HasSubstr("lost connection to TWS/Gateway: TWS/Gateway closed the connection")) << request;
  }
}

TEST(IbkrAccountSummary, AnErrorOnTheRequestIsARefusalNotAWait) {
  auto gw = testkit::tws::FakeTwsGateway([](testkit::tws::FakeTwsSession& s) {
    if (!s.accept(176, "DU111")) return;
    s.serve({{"62", [](testkit::tws::FakeTwsSession& s, const Fields& f) {
                // Both errors carry the id of the request, taken from its field 2. Code 2100 comes
                // first and must not end the read, because the expected text is that of 322.
                s.send(testkit::tws::error_message(f[2], "2100", "API client has been unsubscribed"));
                s.send(testkit::tws::error_message(f[2], "322", "Maximum number of account summary requests exceeded"));
              }}});
  });
  auto c = connect(gw);
  ASSERT_TRUE(c);
  // The long limit keeps a timeout from being mistaken for the refusal, which should end the read
  // as soon as it arrives.
  auto m = ibkr_account_summary(*c, "DU111", std::chrono::seconds(20));
  ASSERT_FALSE(m);
  // A refusal is a full answer from TWS, so it is not cut short, unlike a lost connection or a
  // timeout.
  EXPECT_FALSE(m.error().cut_short());
  EXPECT_EQ(m.error().text, "TWS error 322: Maximum number of account summary requests exceeded");
}

TEST(IbkrFetches, ASilentGatewayEndsTheWaitAtTheLimit) {
  auto gw = testkit::tws::FakeTwsGateway([](testkit::tws::FakeTwsSession& s) {
    if (!s.accept(176, "DU111")) return;
    // With no responders the session stays open but the request gets no reply, so only the time
    // limit can end the wait.
    s.serve({});
  });
  auto c = connect(gw);
  ASSERT_TRUE(c);
  auto p = ibkr_fetch_positions(*c, "DU111", std::chrono::milliseconds(200));
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().cut_short());
  EXPECT_EQ(p.error().text, "no answer from TWS/Gateway within 200 ms");
}

}  // namespace
}  // namespace orvane::ibkr
