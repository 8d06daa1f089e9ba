// The broker operations against the fake gateway: what reaches TWS field by field, and what each answer or
// silence of TWS makes of the operation's result.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>

#include "ibkr/ibkr_broker.hpp"
#include "ibkr/ibkr_connect.hpp"
#include "paper_connect.hpp"
#include "testkit/eventually.hpp"
#include "tws_account_gateway.hpp"

namespace orvane::ibkr {
namespace {

using testing::HasSubstr;
using testkit::tws::FakeTwsSession;
using testkit::tws::Fields;
using namespace std::chrono_literals;

// placeOrder's fields as the protocol documentation lists them: the order id, the contract, its sec-id pair,
// then the order from the action on.
enum PlaceOrderField : std::size_t {
  // Indexes count from the message id at 0, and the gaps are fields no test reads. kAccount is the
  // highest, so a message longer than that can be read at each of these places.
  kOrderId = 1,
  kSymbol = 3,
  kSecType = 4,
  kExchange = 9,
  kCurrency = 11,
  kAction = 16,
  kQuantity = 17,
  kOrderType = 18,
  kLimitPrice = 19,
  kTif = 21,
  kAccount = 23,
};

// A gateway with one broker connected to it. The cancel limit is a parameter because the cancel
// tests either wait it out or must not reach it; 300 ms, for example, appears word for word in an
// expected error.
struct Connected {
  explicit Connected(test::TwsAccountScript script, std::chrono::milliseconds cancel_limit = 500ms)
      : gateway(test::account_gateway(std::move(script))) {
    IbkrConnectServices s;
    s.connect_counter = &counter;
    s.cancel_limit = cancel_limit;
    connection = test::paper_connect(gateway, s);
  }
  core::Broker& broker() { return *connection.broker; }
  // Messages of the first connection with this id, in the order received. What the broker has just
  // sent may not have arrived yet, so a test that counts them waits for the gateway first.
  std::vector<Fields> sent(const std::string& id) const {
    std::vector<Fields> out;
    for (auto& f : gateway.received(0)) {
      if (!f.empty() && f.front() == id) out.push_back(f);
    }
    return out;
  }

  // Members are destroyed from the last to the first: the connection goes before the gateway it
  // talks to, and the counter, whose address was given to the services, goes last.
  std::atomic<std::int32_t> counter{0};
  testkit::tws::FakeTwsGateway gateway;
  core::BrokerConnection connection;
};

// Fills in what the cases do not vary. The account id is left at its default, so the check against
// an account switch stays out of play until sized_on sets one.
core::OrderRequest order(std::string side, std::string type, double quantity, std::optional<double> price,
                         std::string tif) {
  core::OrderRequest r;
  r.symbol = "AAPL";
  r.side = std::move(side);
  r.order_type = std::move(type);
  r.quantity = quantity;
  r.price = price;
  r.stop_price = 1.0;  // never read
  r.tif = std::move(tif);
  r.position_effect = "CLOSING";
  r.instrument_id = "265598";
  return r;
}

// Compares by value, so "100" and "100.0" count as the same. An unset field becomes NaN, which
// equals nothing: the check then fails as a mismatch, where std::stod would throw on the empty
// text.
double number_of(const std::string& field) {
  return field.empty() ? std::nan("") : std::stod(field);
}

TEST(IbkrPlaceOrder, TheGatewayReceivesTheOrderAsTwsReadsIt) {
  test::TwsAccountScript script;
  // Starting at 50 shows that the ids come from the gateway's first order id and not from a count
  // of the broker's own: the six cases take 50 to 55.
  script.next_order_id = 50;
  Connected c(script);
  struct Case {
    core::OrderRequest request;
    std::string action, order_type;
    std::optional<double> limit;
    std::string tif;
  } cases[] = {
      {order("BUY", "MARKET", 100, 123.0, "DAY"), "BUY", "MKT", std::nullopt, "DAY"},
      {order("SELL", "LIMIT", 2.5, 190.25, "GTC"), "SELL", "LMT", 190.25, "GTC"},
      {order("sell", "LIMIT", 10, 5, "IOC"), "SELL", "LMT", 5, "IOC"},
      {order("SHORT", "MARKET", 1, std::nullopt, "FOK"), "SELL", "MKT", std::nullopt, "DAY"},
      {order("buy", "MARKET", 1, std::nullopt, "gtc"), "SELL", "MKT", std::nullopt, "DAY"},
      {order("BUY", "MARKET", 1, std::nullopt, ""), "BUY", "MKT", std::nullopt, "DAY"},
  };
  std::int32_t expected_id = 50;
  for (const auto& k : cases) {
    auto answer = c.broker().place_order(k.request);
    ASSERT_TRUE(answer) << answer.error().to_string();
    EXPECT_EQ(*answer, "Order " + std::to_string(expected_id++) + " submitted");
  }
  // place_order answers once the order is sent, without waiting for TWS, so the gateway may still
  // be reading. The exact count also keeps cases[i] below within its range.
  ASSERT_TRUE(testkit::eventually([&] { return c.sent("3").size() == std::size(cases); }));
  const auto sent = c.sent("3");
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const auto& f = sent[i];
    const auto& k = cases[i];
    SCOPED_TRACE(i);
    // An ASSERT and not an EXPECT: with a shorter message the reads below would run past its end.
    ASSERT_GT(f.size(), kAccount);
    EXPECT_EQ(f[kOrderId], std::to_string(50 + i));
    EXPECT_EQ(f[kSymbol], "AAPL");
    EXPECT_EQ(f[kSecType], "STK");
    EXPECT_EQ(f[kExchange], "SMART");
    EXPECT_EQ(f[kCurrency], "USD");
    EXPECT_EQ(f[kAction], k.action);
    // Exact comparison of doubles works here because values such as 2.5 and 190.25 have an exact
    // binary form; a case with 0.1 would depend on how the number is written out.
    EXPECT_EQ(number_of(f[kQuantity]), k.request.quantity);
    EXPECT_EQ(f[kOrderType], k.order_type);
    if (k.limit) {
      EXPECT_EQ(number_of(f[kLimitPrice]), *k.limit);
    } else {
      EXPECT_EQ(f[kLimitPrice], "");  // unset: a market order carries no price
    }
    EXPECT_EQ(f[kTif], k.tif);
    EXPECT_EQ(f[kAccount], "DU111");
  }
}

// A close sized on a position of one account, sent once the broker is on another.
core::OrderRequest sized_on(std::string account, core::OrderRequest r) {
  r.account_id = std::move(account);
  return r;
}

// Covers the order type, the limit price, the quantity and the account the order was sized on. NaN
// needs its own cases: comparisons such as quantity <= 0 are false for it, so a plain range check
// would let it through.
TEST(IbkrPlaceOrder, RefusalsComeBeforeAnythingIsSent) {
  Connected c(test::TwsAccountScript{});
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    core::OrderRequest request;
    std::string error;
  } cases[] = {
      {order("BUY", "STOP", 1, 10, "DAY"), "config error: Unsupported order type: STOP"},
      {order("BUY", "STOP_LIMIT", 1, 10, "DAY"), "config error: Unsupported order type: STOP_LIMIT"},
      {order("BUY", "limit", 1, 10, "DAY"), "config error: Unsupported order type: limit"},
      {order("BUY", "LIMIT", 1, std::nullopt, "DAY"), "config error: Limit price required for LIMIT orders"},
      {order("BUY", "LIMIT", 1, nan, "DAY"), "config error: Invalid limit price: nan"},
      {order("BUY", "LIMIT", 1, -inf, "DAY"), "config error: Invalid limit price: -inf"},
      {order("BUY", "MARKET", 0, std::nullopt, "DAY"), "config error: Invalid order quantity: 0"},
      {order("BUY", "MARKET", -5, std::nullopt, "DAY"), "config error: Invalid order quantity: -5"},
      {order("BUY", "MARKET", nan, std::nullopt, "DAY"), "config error: Invalid order quantity: nan"},
      {order("BUY", "LIMIT", inf, 10, "DAY"), "config error: Invalid order quantity: inf"},
      {sized_on("DU999", order("SELL", "MARKET", 1, std::nullopt, "DAY")),
       "Close refused: the account changed to DU111 before the close of AAPL on DU999 was sent; nothing was sent"},
  };
  for (const auto& k : cases) {
    auto answer = c.broker().place_order(k.request);
    ASSERT_FALSE(answer) << k.error;
    // The whole text is compared, including how the number is printed: 0 and -5 without decimals,
    // and nan, inf and -inf as words.
    EXPECT_EQ(answer.error().to_string(), k.error);
  }
  // A good order after them takes the first order id: the refusals used none up.
  ASSERT_EQ(c.broker().place_order(sized_on("DU111", order("BUY", "MARKET", 1, std::nullopt, "DAY"))).value_or(""),
            "Order 1 submitted");
  ASSERT_TRUE(c.gateway.wait_for(0, "3"));
  // One connection keeps its messages in order, so an order wrongly sent by a refused case would
  // have arrived before this one. A count of 1 therefore speaks for all the cases above.
  EXPECT_EQ(c.sent("3").size(), 1u);

  // With the client gone, the order of the checks becomes visible: a request that is wrong in
  // itself still gets its own error, and a good one gets as far as looking for the client.
  c.broker().disconnect();
  EXPECT_EQ(c.broker().place_order(order("BUY", "LIMIT", 1, std::nullopt, "DAY")).error().to_string(),
            "config error: Limit price required for LIMIT orders");
  EXPECT_EQ(c.broker().place_order(order("BUY", "MARKET", 1, std::nullopt, "DAY")).error().to_string(),
            "config error: IBKR client disconnected");
}

// A gateway that answers a cancel of order 7 in one of the ways TWS can.
test::TwsAccountScript cancel_script(std::function<void(FakeTwsSession&)> answer) {
  test::TwsAccountScript script;
  // Runs when message 4, the cancel, arrives. The size is tested before the order id in the third
  // field is read, and a cancel of another id gets no answer at all, which leaves the caller
  // waiting.
  script.more["4"] = [answer = std::move(answer)](FakeTwsSession& s, const Fields& f) {
    if (f.size() > 2 && f[2] == "7") answer(s);
  };
  return script;
}

// The wait ends in one of four ways: a final cancelled status, an error that refuses the cancel,
// the time limit, or the end of the connection. A pending status or a notice such as 202 or 399
// ends nothing, so those cases go on to what follows them.
TEST(IbkrCancelOrder, TheAnswerFollowsWhatTwsSays) {
  struct Case {
    std::string name;
    std::function<void(FakeTwsSession&)> answer;
    std::string text;  // the answer, or the start of the error
    bool ok;
  } cases[] = {
      {"cancelled after a pending status and a notice",
       [](FakeTwsSession& s) {
         s.send(testkit::tws::order_status(7, "PendingCancel"));
         s.send(testkit::tws::error_message("7", "202", "Order Canceled - reason:"));
         s.send(testkit::tws::order_status(7, "Cancelled"));
       },
       "Order 7 cancelled", true},
      {"cancelled by the API", [](FakeTwsSession& s) { s.send(testkit::tws::order_status(7, "ApiCancelled")); },
       "Order 7 cancelled", true},
      {"a notice that refuses nothing, then silence",
       [](FakeTwsSession& s) { s.send(testkit::tws::error_message("7", "399", "Order message: warning")); },
       "config error: Cancel of order 7 was sent, but TWS confirmed no cancellation within 300 ms", false},
      // Each refusal ends the wait with TWS's own reason, not with the time-out's text.
      {"refused: not cancellable now",
       [](FakeTwsSession& s) {
         // The pending status comes first to show that it does not commit the broker to success:
         // the refusal after it still decides.
         s.send(testkit::tws::order_status(7, "PendingCancel"));
         s.send(testkit::tws::error_message("7", "161", "Cancel attempted when order is not in a cancellable state."));
       },
       "config error: Cancel of order 7 refused by TWS: Cancel attempted when order is not in a cancellable state.",
       false},
      {"refused: not found",
       [](FakeTwsSession& s) {
         s.send(testkit::tws::error_message("7", "10147", "OrderId 7 that needs to be cancelled is not found."));
       },
       "config error: Cancel of order 7 refused by TWS: OrderId 7 that needs to be cancelled is not found.", false},
      {"refused: cannot be cancelled",
       [](FakeTwsSession& s) {
         s.send(testkit::tws::error_message(
             "7", "10148", "OrderId 7 that needs to be cancelled can not be cancelled, state: Filled."));
       },
       "config error: Cancel of order 7 refused by TWS: OrderId 7 that needs to be cancelled can not be cancelled, "
       "state: Filled.",
       false},
      // Another client's order 7 ending is no answer to the cancel of ours.
      {"another client's order of the id is cancelled, ours is refused",
       [](FakeTwsSession& s) {
         s.send(testkit::tws::order_status(7, "Cancelled", "0", "100", "0", "9", "55"));
         s.send(testkit::tws::error_message("7", "10147", "OrderId 7 that needs to be cancelled is not found."));
       },
       "config error: Cancel of order 7 refused by TWS: OrderId 7 that needs to be cancelled is not found.", false},
      {"the answers end with the connection", [](FakeTwsSession& s) { s.close(); },
       "config error: Cancel of order 7 was sent, but the connection ended before TWS confirmed it:", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // A fresh gateway and connection for each case, so a late answer of one cannot reach the next.
    // The 300 ms is the limit named in the time-out text.
    Connected c(cancel_script(k.answer), 300ms);
    // The account argument plays no part in this cancel, and the plus sign is accepted: "+7" goes
    // out as 7.
    auto answer = c.broker().cancel_order("ignored", "+7");
    if (k.ok) {
      ASSERT_TRUE(answer) << answer.error().to_string();
      EXPECT_EQ(*answer, k.text);
    } else {
      ASSERT_FALSE(answer) << *answer;
      // Only the start is compared, because the text for a lost connection goes on with the reason
      // for the loss.
      EXPECT_THAT(answer.error().to_string(), testing::StartsWith(k.text));
    }
    const auto sent = c.sent("4");
    // One cancel for each call: neither a pending status, a refusal nor silence makes the broker
    // send it again.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], (Fields{"4", "1", "7", ""}));
  }
}

// The page cancels by the order's key: this connection's own order goes out by its id; another client's, or
// one placed by hand in TWS, is refused before anything is sent.
TEST(IbkrCancelOrder, OnlyThisConnectionsOwnOrdersAreCancelledByKey) {
  Connected c(cancel_script([](FakeTwsSession& s) { s.send(testkit::tws::order_status(7, "Cancelled")); }));
  // 2001 is this connection's client id, the first one a fresh counter gives. The key is taken
  // apart and only its order id, 7, goes to TWS.
  auto own = c.broker().cancel_order("DU111", "2001:7");
  ASSERT_TRUE(own) << own.error().to_string();
  EXPECT_EQ(*own, "Order 7 cancelled");
  // Told as they stand, without an error class or the key; 2000 is what an earlier connection of this program
  // would have been.
  const std::pair<const char*, const char*> refused[] = {
      {"9:7", "order 7 was placed by API client 9 (an earlier connection of this program, or another program); TWS "
              "lets only that client cancel it: cancel it in TWS"},
      {"2000:7", "order 7 was placed by API client 2000 (an earlier connection of this program, or another "
                 "program); TWS lets only that client cancel it: cancel it in TWS"},
      {"0:0:56", "it was placed in TWS by hand: cancel it in TWS"},
  };
  for (const auto& [key, text] : refused) {
    auto answer = c.broker().cancel_order("DU111", key);
    ASSERT_FALSE(answer) << key;
    EXPECT_EQ(answer.error().to_string(), text);
  }
  // Comparing the whole list shows both that the own order was sent in the right form and that the
  // three refusals sent nothing.
  EXPECT_EQ(c.sent("4"), (std::vector<Fields>{{"4", "1", "7", ""}}));
}

// The whole text must be a number: blanks, an exponent and a second sign are refused. 2147483648
// is one above the largest signed 32-bit value, while -2147483648 is the smallest and is accepted
// below.
TEST(IbkrCancelOrder, AnIdThatIsNoSigned32BitNumberIsRefusedUnsent) {
  Connected c(test::TwsAccountScript{});
  for (std::string text : {"abc", "", "-", "+", "+-5", " 7", "7 ", "99999999999", "2147483648", "1e3"}) {
    auto answer = c.broker().cancel_order("DU111", text);
    ASSERT_FALSE(answer) << text;
    EXPECT_EQ(answer.error().to_string(), "config error: Invalid order ID: " + text);
  }
  c.broker().disconnect();
  EXPECT_EQ(c.broker().cancel_order("DU111", "x").error().to_string(), "config error: Invalid order ID: x");
  // The lowest id gets past the parsing, so the error is now about the missing client. The bad id
  // just before was refused earlier, without needing one.
  EXPECT_EQ(c.broker().cancel_order("DU111", "-2147483648").error().to_string(),
            "config error: IBKR client disconnected");
  EXPECT_TRUE(c.sent("4").empty());
}

TEST(IbkrSearchSymbols, SamplesBecomeMatchesInTheirOrder) {
  test::TwsAccountScript script;
  // The query in the third field chooses the answer, and the request id in the second is sent back
  // with it, so that the answer finds its request.
  script.more["81"] = [](FakeTwsSession& s, const Fields& f) {
    if (f[2] == "none") return s.send(testkit::tws::symbol_samples(f[1], {}));
    if (f[2] == "bad") return s.send(testkit::tws::error_message(f[1], "321", "Error validating request"));
    testkit::tws::SymbolSampleFixture etf{"756733", "SPY", "STK", "ARCA", "USD", ""};
    testkit::tws::SymbolSampleFixture cash{"12087792", "EUR", "CASH", "IDEALPRO", "USD", "European Monetary Union"};
    testkit::tws::SymbolSampleFixture odd{"1", "ODD", "SLB", "X", "USD", "a lending contract"};
    // The first sample is the fixture's default, which is the AAPL stock expected below.
    s.send(testkit::tws::symbol_samples(f[1], {{}, etf, cash, odd}));
  };
  Connected c(script);
  auto matches = c.broker().search_symbols("aapl ");
  ASSERT_TRUE(matches) << matches.error().to_string();
  ASSERT_EQ(matches->size(), 4u);
  core::SymbolMatch first;
  first.id = "265598";
  first.symbol = "AAPL";
  first.description = "APPLE INC";
  first.type = "Stock";
  first.exchange = "NASDAQ";
  // The match is compared as a whole, so a field that first leaves at its default must be unset in
  // the answer too.
  EXPECT_EQ((*matches)[0], first);
  EXPECT_EQ((*matches)[1].symbol, "SPY");
  EXPECT_EQ((*matches)[1].description, std::nullopt);  // TWS sent none
  EXPECT_EQ((*matches)[2].type, "ForexPair");
  // STK and CASH have names of their own, Stock and ForexPair; a type without one, like SLB, is
  // passed on as TWS wrote it.
  EXPECT_EQ((*matches)[3].type, "SLB");
  // The query goes out as the caller wrote it.
  EXPECT_EQ(c.sent("81").at(0).at(2), "aapl ");

  auto none = c.broker().search_symbols("none");
  ASSERT_TRUE(none) << none.error().to_string();
  // No samples is a valid answer and gives an empty list; an error message on the request's id is
  // a failure.
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(c.broker().search_symbols("bad").error().to_string(),
            "config error: Symbol search failed: TWS error 321: Error validating request");
}

TEST(IbkrInstrumentInfo, TheFirstDetailsBecomeTheInstrument) {
  test::TwsAccountScript script;
  script.more["9"] = [](FakeTwsSession& s, const Fields& f) {
    const std::string& req = f.at(2);
    const std::string& symbol = f.at(4);
    testkit::tws::ContractDetailsFixture d;
    d.symbol = symbol;
    // Message 52 ends the details. Sent with none before it, it means that no contract matched,
    // which the broker reports as an error and not as an empty instrument.
    if (symbol == "NONE") return s.send({"52", "1", req});
    if (symbol == "BAD") {
      return s.send(testkit::tws::error_message(req, "200", "No security definition has been found for the request"));
    }
    // Values that carry no information: a tick of 0 and empty trading hours must come out as
    // unset, while the multiplier text "100" becomes a number.
    if (symbol == "ES") {
      d.min_tick = "0";
      d.multiplier = "100";
      d.trading_hours = "";
    }
    s.send(testkit::tws::contract_details(req, d));
    // A second contract for the same symbol, differing in its name. If the last one won, the
    // description below would read SECOND.
    d.long_name = "SECOND";
    s.send(testkit::tws::contract_details(req, d));
    s.send({"52", "1", req});
  };
  Connected c(script);
  auto aapl = c.broker().get_instrument_info("AAPL");
  ASSERT_TRUE(aapl) << aapl.error().to_string();
  core::Instrument expected;
  expected.id = "265598";
  expected.symbol = "AAPL";
  expected.description = "APPLE INC";
  expected.type = "Stock";
  expected.currency = "USD";
  expected.priceIncrement = 0.01;
  expected.tradingHours = "20261216:0400-20261216:2000; 20261217:0400-20261217:2000";
  EXPECT_EQ(*aapl, expected);
  const auto request = c.sent("9").at(0);
  // The caller gives just a symbol; the request narrows it to a stock routed through SMART in US
  // dollars.
  EXPECT_EQ(request.at(5), "STK");
  EXPECT_EQ(request.at(10), "SMART");
  EXPECT_EQ(request.at(12), "USD");

  auto es = c.broker().get_instrument_info("ES");
  ASSERT_TRUE(es) << es.error().to_string();
  EXPECT_EQ(es->priceIncrement, std::nullopt);
  EXPECT_EQ(es->multiplier, 100);
  EXPECT_EQ(es->tradingHours, std::nullopt);

  EXPECT_EQ(c.broker().get_instrument_info("NONE").error().to_string(), "config error: No contract found for NONE");
  EXPECT_EQ(c.broker().get_instrument_info("BAD").error().to_string(),
            "config error: Contract details failed: TWS error 200: No security definition has been found for the "
            "request");
}

TEST(IbkrRefreshLists, OnlyTheCurrentAccountsOrdersAndPositionsAnswerAlsoAfterASwitch) {
  testkit::tws::OpenOrderFixture mine, theirs;
  mine.order_id = 5;
  mine.account = "DU123456";
  theirs.order_id = 902;
  theirs.symbol = "TSLA";
  theirs.account = "DU654321";
  test::TwsAccountScript script;
  script.managed_accounts = "DU123456,DU654321";
  // TWS answers every account's open orders and positions, whichever account is current.
  script.open_orders = {testkit::tws::open_order(theirs), testkit::tws::open_order(mine)};
  script.positions = {testkit::tws::position("DU654321", "76792991", "TSLA", "7", "250"),
                      testkit::tws::position("DU123456", "265598", "AAPL", "10", "150")};
  Connected c(script);
  ASSERT_TRUE(c.connection.broker);
  const auto ids = [](const auto& list, auto field) {
    std::vector<std::string> out;
    for (const auto& item : list) out.push_back(field(item));
    return out;
  };
  const auto order_ids = [&] {
    // An EXPECT, because ASSERT returns without a value and cannot be used in a lambda that
    // returns one. A failed fetch then gives an empty list, and the comparison outside fails as
    // well.
    auto orders = c.broker().get_orders();
    EXPECT_TRUE(orders);
    return orders ? ids(*orders, [](const core::Order& o) { return *o.orderId; }) : std::vector<std::string>{};
  };
  const auto position_symbols = [&] {
    auto positions = c.broker().get_positions();
    EXPECT_TRUE(positions);
    return positions ? ids(*positions, [](const core::Position& p) { return *p.symbol; }) : std::vector<std::string>{};
  };
  EXPECT_THAT(order_ids(), testing::ElementsAre("2001:5"));
  EXPECT_THAT(position_symbols(), testing::ElementsAre("AAPL"));
  // The gateway's answers stay the same after the switch. What changes is the account the broker
  // filters by, so the two results trade places.
  ASSERT_TRUE(c.broker().switch_account("DU654321"));
  EXPECT_THAT(order_ids(), testing::ElementsAre("2001:902"));
  EXPECT_THAT(position_symbols(), testing::ElementsAre("TSLA"));
}

TEST(IbkrDisconnect, EndsWaitsInFlightAndLeavesOnlyTheOperationsThatNeedNoClient) {
  // A gateway that never answers a cancel: only the disconnect can end that wait.
  Connected c(test::TwsAccountScript{}, 60s);
  // The cancel blocks, so it runs on a thread of its own. The future is declared after c and its
  // destructor waits for the thread, which means the broker the lambda refers to is still there
  // until the cancel is done.
  auto cancel = std::async(std::launch::async, [&] { return c.broker().cancel_order("DU111", "9"); });
  // Once the gateway has the cancel, the request is known to be out. Disconnecting earlier could
  // give the error for a missing client instead of the one for a wait cut short.
  ASSERT_TRUE(c.gateway.wait_for(0, "4"));
  testing::internal::CaptureStderr();
  c.broker().disconnect();
  c.broker().disconnect();
  // The output can be compared whole because this test has not started the stream, whose thread
  // could write a line of its own in between.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[ibkr] disconnect: setting shutdown flag\n"
            "[ibkr] disconnect: client dropped, subscriptions will unblock\n"
            "[ibkr] disconnect: setting shutdown flag\n"
            "[ibkr] disconnect: client already gone\n");
  // Far below the 60 s cancel limit, so becoming ready in time means that the disconnect ended the
  // wait and not the time-out.
  ASSERT_EQ(cancel.wait_for(10s), std::future_status::ready);
  EXPECT_THAT(cancel.get().error().to_string(), HasSubstr("the connection ended before TWS confirmed it"));

  auto& b = c.broker();
  EXPECT_TRUE(b.subscribe_quotes({"AAPL"}));
  EXPECT_TRUE(b.subscribe_depth({"AAPL"}, {}));
  EXPECT_TRUE(b.subscribe_time_and_sales({"AAPL"}, {}));
  EXPECT_TRUE(b.request_order_history(0, 1));
  // Switching only sets the account the broker works on, so it succeeds without a client to ask
  // about DU999.
  EXPECT_TRUE(b.switch_account("DU999"));
  EXPECT_EQ(b.request_short_locate("AAPL", 100, "X").error().to_string(), "HTTP error: Short locate not supported");
  EXPECT_EQ(b.close_position("X", "AAPL").error().to_string(),
            "config error: Use close_symbol_position for AAPL instead");
  // The four calls are made while the list is built, before the first comparison. Each must fail,
  // since the error is read without a check for success.
  for (auto failed : {b.search_symbols("A").error(), b.get_instrument_info("A").error(), b.get_positions().error(),
                      b.get_orders().error()}) {
    EXPECT_EQ(failed.to_string(), "config error: IBKR client disconnected");
  }
}

}  // namespace
}  // namespace orvane::ibkr
