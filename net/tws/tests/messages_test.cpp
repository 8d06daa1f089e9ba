// Every message this system reads, from field lists written out from the protocol documentation.
#include <gtest/gtest.h>

#include "fields.hpp"
#include "net/tws/messages.hpp"
#include "testkit/tws/gateway_messages.hpp"

namespace orvane::net::tws {
namespace {

using Fields = std::vector<std::string>;

// Turns the field list into a payload, decodes it and returns the T inside. The expectations here
// don't stop the test: after a failure the caller gets a value-initialised T, so its own checks
// fail too, and the first reported failure is the one to read.
template <class T>
T decode_as(const Fields& fields, int server_version = 176) {
  auto d = decode_message(test::payload(fields), server_version);
  EXPECT_TRUE(d) << (d ? "" : d.error().text);
  if (!d) return T{};
  // Two variants are nested: the outer one holds a Message or an UnknownMessage, and the Message
  // holds the concrete type. For an UnknownMessage get_if gives null, so m has to be tested before
  // it is dereferenced.
  auto* m = std::get_if<Message>(&*d);
  EXPECT_TRUE(m && std::holds_alternative<T>(*m)) << "decoded as another message";
  return m && std::holds_alternative<T>(*m) ? std::get<T>(*m) : T{};
}

// Some openOrder fields are present only when an earlier field has a value, which shifts whatever
// follows. All four cases expect the same twelve values, so a decoder that reads too few or too
// many conditional fields is caught when a later value comes out wrong.
TEST(TwsMessages, OpenOrderReadsUpToItsOrderState) {
  struct Case {
    const char* name;
    Fields fields;
  };
  // Each fixture changes one triggering field and keeps the other defaults, so a failing case
  // points to a single conditional group.
  testkit::tws::OpenOrderFixture delta_neutral, scale, algo;
  delta_neutral.delta_neutral_order_type = "LMT";
  scale.scale_price_increment = "0.05";
  algo.algo_strategy = "Adaptive";
  const Case cases[] = {
      {"plain", testkit::tws::open_order({})},
      {"delta-neutral order type adds its fields", testkit::tws::open_order(delta_neutral)},
      {"scale price increment adds its fields", testkit::tws::open_order(scale)},
      {"algo strategy adds its parameters", testkit::tws::open_order(algo)},
  };
  for (const auto& c : cases) {
    const auto o = decode_as<OpenOrder>(c.fields);
    EXPECT_EQ(o.order_id, 11) << c.name;
    EXPECT_EQ(o.contract.con_id, 265598) << c.name;
    EXPECT_EQ(o.contract.symbol, "AAPL") << c.name;
    EXPECT_EQ(o.order.action, "SELL") << c.name;
    EXPECT_EQ(o.order.total_quantity, 100) << c.name;
    EXPECT_EQ(o.order.order_type, "LMT") << c.name;
    EXPECT_EQ(o.order.lmt_price, 190.25) << c.name;
    EXPECT_EQ(o.order.tif, "GTC") << c.name;
    EXPECT_EQ(o.order.account, "DU123") << c.name;
    EXPECT_EQ(o.client_id, 2001) << c.name;
    EXPECT_EQ(o.perm_id, 1234567) << c.name;
    // The order state comes after the conditional groups, which makes this the check most
    // sensitive to a miscounted field.
    EXPECT_EQ(o.state.status, "PreSubmitted") << c.name;
  }
}

TEST(TwsMessages, OpenOrderCutShortIsUnreadable) {
  auto f = testkit::tws::open_order({});
  // Cuts between fields, so each of the 40 left still gets its NUL and the decoder runs out of
  // fields instead of meeting an unterminated one. The default fixture must stay longer than 40
  // fields, since resize would otherwise pad it with empty ones.
  f.resize(40);
  auto d = decode_message(test::payload(f), 176);
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().text.find("unreadable openOrder message: field"), std::string::npos) << d.error().text;
}

TEST(TwsMessages, OrderAndAccountMessages) {
  // The order id follows the message id directly here. Many other messages carry one more number
  // in between, as the position row below does with its "3", so the offset of the first useful
  // field differs by message.
  const auto st = decode_as<OrderStatus>(
      {"3", "11", "Filled", "100", "0", "190.3", "1234567", "0", "190.3", "2001", "", "0"});
  EXPECT_EQ(st.order_id, 11);
  EXPECT_EQ(st.status, "Filled");
  EXPECT_EQ(st.filled, 100);
  EXPECT_EQ(st.remaining, 0);
  EXPECT_EQ(st.avg_fill_price, 190.3);
  EXPECT_EQ(st.client_id, 2001);

  const auto pos = decode_as<PositionRow>(
      {"61", "3", "DU123", "265598", "AAPL", "STK", "", "0", "", "", "NASDAQ", "USD", "AAPL", "NMS", "-100", "50"});
  EXPECT_EQ(pos.account, "DU123");
  EXPECT_EQ(pos.contract.con_id, 265598);
  EXPECT_EQ(pos.contract.symbol, "AAPL");
  EXPECT_EQ(pos.contract.trading_class, "NMS");
  EXPECT_EQ(pos.position, -100);
  EXPECT_EQ(pos.avg_cost, 50);
  // The result is dropped because an end marker has no values to compare; the expectations inside
  // decode_as are the whole check.
  decode_as<PositionEnd>({"62", "1"});

  const auto row = decode_as<AccountSummaryRow>({"63", "1", "1000000001", "DU123", "NetLiquidation", "1000.5", "USD"});
  EXPECT_EQ(row.req_id, 1000000001);
  EXPECT_EQ(row.account, "DU123");
  EXPECT_EQ(row.tag, "NetLiquidation");
  // The value stays text, unlike the numeric fields of a position row.
  EXPECT_EQ(row.value, "1000.5");
  EXPECT_EQ(row.currency, "USD");
  EXPECT_EQ(decode_as<AccountSummaryEnd>({"64", "1", "7"}).req_id, 7);
  decode_as<OpenOrderEnd>({"53", "1"});

  EXPECT_EQ(decode_as<NextValidId>({"9", "1", "42"}).order_id, 42);
  // The list ends with a comma, which must not produce a third, empty account. An empty list
  // likewise gives no accounts, not one empty name.
  EXPECT_EQ(decode_as<ManagedAccounts>({"15", "1", "DU111,DU222,"}).accounts,
            (std::vector<std::string>{"DU111", "DU222"}));
  EXPECT_TRUE(decode_as<ManagedAccounts>({"15", "1", ""}).accounts.empty());

  // The last figure is the largest finite double, which the protocol uses for "not set", so it has
  // to come out as nullopt and not as a huge profit.
  const auto pnl = decode_as<Pnl>({"94", "5", "-12.5", "30", "1.7976931348623157E308"});
  EXPECT_EQ(pnl.req_id, 5);
  EXPECT_EQ(pnl.daily_pnl, -12.5);
  EXPECT_EQ(pnl.unrealized_pnl, 30);
  EXPECT_EQ(pnl.realized_pnl, std::nullopt);

  // The list stops soon after the order id and still decodes, so the decoder must not demand the
  // rest of the execution. The commission report below likewise needs nothing beyond its currency.
  const auto exec = decode_as<ExecutionData>({"11", "-1", "11", "265598", "AAPL"});
  EXPECT_EQ(exec.order_id, 11);
  EXPECT_EQ(decode_as<CommissionReport>({"59", "1", "0001f4e8.6566c2b1.01.01", "1.0", "USD"}).exec_id,
            "0001f4e8.6566c2b1.01.01");
}

// Puts the unset marker in each of the three positions in turn, then in all of them, to show that
// one absent figure leaves its neighbours readable.
TEST(TwsMessages, PnlReadsEveryUnsetFigureAsAbsent) {
  constexpr const char* kUnset = testkit::tws::kUnsetDouble;
  struct Case {
    Fields fields;
    std::optional<double> daily, unrealized, realized;
  };
  for (const auto& c : {
           Case{{"94", "5", kUnset, "30", "2"}, std::nullopt, 30, 2},
           Case{{"94", "5", "-12.5", kUnset, "2"}, -12.5, std::nullopt, 2},
           Case{{"94", "5", "-12.5", "30", kUnset}, -12.5, 30, std::nullopt},
           Case{{"94", "5", kUnset, kUnset, kUnset}, std::nullopt, std::nullopt, std::nullopt},
       }) {
    // These cases have no name, so the trace prints the fields; it also covers failures raised
    // inside decode_as.
    SCOPED_TRACE(testing::PrintToString(c.fields));
    const auto pnl = decode_as<Pnl>(c.fields);
    EXPECT_EQ(pnl.daily_pnl, c.daily);
    EXPECT_EQ(pnl.unrealized_pnl, c.unrealized);
    EXPECT_EQ(pnl.realized_pnl, c.realized);
  }
}

TEST(TwsMessages, ErrorMessagesWithAndWithoutTheRejectJson) {
  const auto n = decode_as<Notice>({"4", "2", "-1", "2104", "Market data farm connection is OK:usfarm", ""});
  EXPECT_EQ(n.id, -1);
  EXPECT_EQ(n.code, 2104);
  EXPECT_EQ(n.message, "Market data farm connection is OK:usfarm");
  const auto r = decode_as<Notice>({"4", "2", "11", "201", "Order rejected", "{\"reason\":\"x\"}"});
  EXPECT_EQ(r.id, 11);
  EXPECT_EQ(r.advanced_order_reject_json, "{\"reason\":\"x\"}");
  // This message ends after its text, with no reject field at all, and must decode just like one
  // whose reject field is empty.
  EXPECT_EQ(decode_as<Notice>({"4", "2", "7", "200", "No security definition"}).code, 200);
}

TEST(TwsMessages, ContractDetailsAndSymbolSamples) {
  // The contract id comes well after the symbol here, while a position row has it before. An empty
  // multiplier stays empty text, and the trading hours are kept as one raw string with the
  // semicolon between sessions.
  const auto cd = decode_as<ContractDetails>(
      {"10", "1000000003", "AAPL", "STK", "", "0", "", "SMART", "USD", "AAPL", "NMS", "NMS", "265598", "0.01", "",
       "ACTIVETIM,AD,ADJUST", "SMART,AMEX,NASDAQ", "1", "0", "APPLE INC", "NASDAQ", "", "Technology", "Computers",
       "Computers", "US/Eastern", "20261216:0400-20261216:2000;20261217:0400-20261217:2000",
       "20261216:0930-20261216:1600", "", "", "1", "ISIN", "US0378331005", "1", "", "", "26,26", "", "COMMON", "1",
       "1", "100"});
  EXPECT_EQ(cd.req_id, 1000000003);
  EXPECT_EQ(cd.contract.symbol, "AAPL");
  EXPECT_EQ(cd.contract.sec_type, "STK");
  EXPECT_EQ(cd.contract.currency, "USD");
  EXPECT_EQ(cd.contract.con_id, 265598);
  EXPECT_EQ(cd.contract.multiplier, "");
  EXPECT_EQ(cd.min_tick, 0.01);
  EXPECT_EQ(cd.long_name, "APPLE INC");
  EXPECT_EQ(cd.industry, "Technology");
  EXPECT_EQ(cd.category, "Computers");
  EXPECT_EQ(cd.trading_hours, "20261216:0400-20261216:2000;20261217:0400-20261217:2000");
  EXPECT_EQ(decode_as<ContractDetailsEnd>({"52", "1", "1000000003"}).req_id, 1000000003);

  // The "2" after the request id counts the entries, and each entry has its own count of
  // derivative types followed by two more texts. The second entry lines up only if the first
  // consumed OPT, WAR, "APPLE INC" and the empty field after it.
  const Fields at_176{"79", "9", "2", "265598", "AAPL", "STK", "NASDAQ", "USD", "2", "OPT", "WAR", "APPLE INC", "",
                      "38708077", "AAPL", "STK", "MEXI", "MXN", "0", "", ""};
  const auto s = decode_as<SymbolSamples>(at_176, 176);
  EXPECT_EQ(s.req_id, 9);
  // Fatal on purpose, because the lines below index into the vector.
  ASSERT_EQ(s.descriptions.size(), 2u);
  EXPECT_EQ(s.descriptions[0].contract.con_id, 265598);
  EXPECT_EQ(s.descriptions[0].contract.description, "APPLE INC");
  EXPECT_EQ(s.descriptions[0].derivative_sec_types, (std::vector<std::string>{"OPT", "WAR"}));
  EXPECT_EQ(s.descriptions[1].contract.currency, "MXN");
  // Before the issuer-id version an entry ends with its derivative types.
  const auto old = decode_as<SymbolSamples>({"79", "9", "1", "265598", "AAPL", "STK", "NASDAQ", "USD", "0"}, 175);
  ASSERT_EQ(old.descriptions.size(), 1u);
  EXPECT_EQ(old.descriptions[0].contract.description, "");
}

TEST(TwsMessages, MarketDataMessages) {
  // Ids 12 and 13 both decode to DepthRow. Id 13 adds the market maker between position and
  // operation and a smart-depth flag at the end; for id 12 the market maker is nullopt, which
  // differs from an empty name.
  const auto d = decode_as<DepthRow>({"12", "1", "1000000004", "0", "0", "1", "189.5", "300"});
  EXPECT_EQ(d.position, 0);
  EXPECT_EQ(d.operation, 0);
  EXPECT_EQ(d.side, 1);
  EXPECT_EQ(d.price, 189.5);
  EXPECT_EQ(d.size, 300);
  EXPECT_EQ(d.market_maker, std::nullopt);
  const auto l2 = decode_as<DepthRow>({"13", "1", "1000000004", "2", "ARCA", "1", "0", "189.6", "0.5", "1"});
  EXPECT_EQ(l2.position, 2);
  EXPECT_EQ(l2.market_maker, "ARCA");
  EXPECT_EQ(l2.operation, 1);
  EXPECT_EQ(l2.side, 0);
  EXPECT_EQ(l2.size, 0.5);
  EXPECT_TRUE(l2.is_smart_depth);

  // The third field selects the layout of the rest. Type 2 is a trade whose "2" after the size is
  // a bit mask: bit 0 is clear, so past_limit is false, and bit 1 is set, so unreported is true.
  // Type 3 carries bid, ask and their sizes, and type 4 a single price.
  const auto last = decode_as<TickByTick>({"99", "8", "2", "1765893787", "189.52", "100", "2", "NASDAQ", " T"});
  EXPECT_EQ(last.tick_type, 2);
  EXPECT_EQ(last.time, 1765893787);
  EXPECT_EQ(last.price, 189.52);
  EXPECT_EQ(last.size, 100);
  EXPECT_FALSE(last.past_limit);
  EXPECT_TRUE(last.unreported);
  EXPECT_EQ(last.exchange, "NASDAQ");
  // The leading space is part of the value and must not be trimmed.
  EXPECT_EQ(last.special_conditions, " T");
  const auto quote = decode_as<TickByTick>({"99", "8", "3", "1765893787", "189.5", "189.6", "200", "300", "0"});
  EXPECT_EQ(quote.bid_price, 189.5);
  EXPECT_EQ(quote.ask_size, 300);
  EXPECT_EQ(decode_as<TickByTick>({"99", "8", "4", "1765893787", "189.55"}).price, 189.55);

  // The semicolon-separated value is passed on whole; splitting it is not the decoder's job.
  const auto ts = decode_as<TickString>({"46", "6", "3", "48", "12.50;300;1765893787000;450;12.43;true"});
  EXPECT_EQ(ts.req_id, 3);
  EXPECT_EQ(ts.tick_type, 48);
  EXPECT_EQ(ts.value, "12.50;300;1765893787000;450;12.43;true");
  const auto sz = decode_as<TickSize>({"2", "6", "3", "8", "5"});
  EXPECT_EQ(sz.tick_type, 8);
  EXPECT_EQ(sz.size, 5);
  const auto px = decode_as<TickPrice>({"1", "6", "3", "4", "189.52", "100", "0"});
  EXPECT_EQ(px.tick_type, 4);
  EXPECT_EQ(px.price, 189.52);
}

TEST(TwsMessages, UnknownIdsAreNotErrorsAndRequestIdsArePeekable) {
  // A numeric id without a decoder is a success holding UnknownMessage, so a reader can pass over
  // it. An id that is not a number is an error.
  auto d = decode_message(test::payload({"58", "1", "1", "3"}), 176);
  ASSERT_TRUE(d);
  EXPECT_TRUE(std::holds_alternative<UnknownMessage>(*d));
  EXPECT_FALSE(decode_message(test::payload({"x"}), 176));

  // Only the leading fields are read, so a message with a broken body can still be matched to its
  // request. Where the id sits depends on the message: second field for 79, third for 63, and none
  // for 61.
  EXPECT_EQ(request_id_of(test::payload({"79", "9", "not a count"})), 9);
  EXPECT_EQ(request_id_of(test::payload({"63", "1", "12", "DU1"})), 12);
  EXPECT_EQ(request_id_of(test::payload({"61", "3", "DU1"})), std::nullopt);
}

// The hello has no message id: the version is the first field, and one that is not a number fails
// the decode.
TEST(TwsMessages, ServerHello) {
  auto h = decode_server_hello(test::payload({"176", "20261216 09:30:00 EST"}));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->server_version, 176);
  EXPECT_EQ(h->connection_time, "20261216 09:30:00 EST");
  EXPECT_FALSE(decode_server_hello(test::payload({"abc", ""})));
}

}  // namespace
}  // namespace orvane::net::tws
