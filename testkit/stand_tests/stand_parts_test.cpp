// The stand's own logic, without sockets: the scripted market, the order desk that fills against it, and what
// the stand writes for the app.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "core/config/orvane2_config.hpp"
#include "stand/order_desk.hpp"
#include "stand/scripted_market.hpp"
#include "stand/stand_files.hpp"

namespace orvane::testkit::stand {
namespace {

// Rounding rather than truncating keeps a price's parity right: 1.15 * 100.0 is just under 115 in
// binary, and a plain cast would give 114, turning an odd cent into an even one.
long cents(double price) {
  return std::lround(price * 100.0);
}

// Runs 600 steps and checks each step twice: its prints against the quote, then both sides of each
// symbol's book, row by row.
TEST(ScriptedMarket, BooksStayOrderedOnTheEvenCentsAndPrintsHitTheBestPrices) {
  ScriptedMarket market;
  for (int step = 0; step < 600; ++step) {
    for (const MarketEvent& e : market.step()) {
      if (const auto* p = std::get_if<Print>(&e)) {
        // The quote is read after step() has returned its whole batch, so a print is held against
        // the prices at the end of the step, not those at the moment it was made. The comparison
        // is exact, with no tolerance.
        const QuoteChange q = market.quote(p->symbol);
        EXPECT_TRUE(p->price == q.bid || p->price == q.ask) << p->symbol << " printed " << p->price;
      }
    }
    for (const std::string& symbol : market.symbols()) {
      const SymbolBook b = market.book(symbol);
      // The sizes are asserted before any row is indexed, so a short book ends the test instead of
      // reading past the vector.
      ASSERT_EQ(b.bids.size(), static_cast<std::size_t>(kBookRows));
      ASSERT_EQ(b.asks.size(), static_cast<std::size_t>(kBookRows));
      ASSERT_LT(b.bids[0].price, b.asks[0].price) << symbol << " crossed at step " << step;
      for (int i = 0; i < kBookRows; ++i) {
        // Even cents belong to the book and odd cents to the stamps tested below, so a client that
        // sees a stamp's price cannot be looking at an ordinary row.
        ASSERT_EQ(cents(b.bids[i].price) % 2, 0) << symbol << " bid " << b.bids[i].price;
        ASSERT_EQ(cents(b.asks[i].price) % 2, 0) << symbol << " ask " << b.asks[i].price;
        ASSERT_GT(b.bids[i].size, 0);
        // Row 0 has no better row to compare with. From row 1 on, bids must fall and asks must
        // rise strictly, which also rules out two rows at one price.
        if (i > 0) {
          ASSERT_LT(b.bids[i].price, b.bids[i - 1].price);
          ASSERT_GT(b.asks[i].price, b.asks[i - 1].price);
        }
      }
    }
  }
}

TEST(ScriptedMarket, StampsAreOddCentsThatDifferFromTheOneBefore) {
  ScriptedMarket market;
  // Zero is a usable start because a stamp is an odd number of cents and so can never equal it.
  double before = 0;
  for (std::uint64_t n = 0; n < 12; ++n) {
    const double v = market.stamp_price("MSFT", n);
    // The abs is needed because % keeps the sign in C++: -101 % 2 is -1, which would not equal 1.
    EXPECT_EQ(std::abs(cents(v)) % 2, 1) << v;
    EXPECT_NE(v, before);
    before = v;
  }
  // An unknown symbol yields 0.0, an even value that cannot be mistaken for a stamp.
  EXPECT_EQ(market.stamp_price("NOPE", 0), 0.0);
}

TEST(ScriptedMarket, ASnapshotInsertsEveryRowOfBothSides) {
  ScriptedMarket market;
  int bid_rows = 0, ask_rows = 0;
  for (const MarketEvent& e : market.snapshot("AAPL")) {
    // Events of other kinds in the snapshot are passed over; only depth rows are counted.
    if (const auto* d = std::get_if<DepthChange>(&e)) {
      EXPECT_EQ(d->operation, 0);
      // The conditional yields the counter itself, so the increment lands on the side the row
      // belongs to.
      ++(d->bid ? bid_rows : ask_rows);
    }
  }
  EXPECT_EQ(bid_rows, kBookRows);
  EXPECT_EQ(ask_rows, kBookRows);
  EXPECT_TRUE(market.snapshot("NOPE").empty());
}

// Leaving out the limit makes a market order. Passing 0.0 is different: it makes a limit order
// with a zero price, which the desk refuses.
DeskOrder order(std::string symbol, bool buy, double qty, std::optional<double> limit = std::nullopt) {
  DeskOrder o;
  o.account = "A";
  o.symbol = std::move(symbol);
  o.buy = buy;
  o.quantity = qty;
  o.market = !limit;
  o.limit = limit.value_or(0);
  return o;
}

TEST(OrderDesk, PlacedOrdersFillAtTheFarPriceRestOrAreRefused) {
  ScriptedMarket market;
  // One quote serves all the cases because the market is never stepped in this test.
  const QuoteChange q = market.quote("AAPL");
  struct Case {
    const char* name;
    DeskOrder order;
    DeskOrder::Status status;
    // Compared only for filled orders; the zeros in the other cases are placeholders.
    double fill_price;
  } cases[] = {
      {"market buy", order("AAPL", true, 100), DeskOrder::Status::Filled, q.ask},
      {"market sell", order("AAPL", false, 100), DeskOrder::Status::Filled, q.bid},
      {"marketable limit buy fills at the ask, not its limit", order("AAPL", true, 10, q.ask + 1),
       DeskOrder::Status::Filled, q.ask},
      {"marketable limit sell", order("AAPL", false, 10, q.bid - 1), DeskOrder::Status::Filled, q.bid},
      {"limit buy below the ask rests", order("AAPL", true, 10, q.bid), DeskOrder::Status::Working, 0},
      {"limit sell above the bid rests", order("AAPL", false, 10, q.ask), DeskOrder::Status::Working, 0},
      {"unknown symbol", order("NOPE", true, 1), DeskOrder::Status::Rejected, 0},
      {"no quantity", order("AAPL", true, 0), DeskOrder::Status::Rejected, 0},
      {"limit without a price", order("AAPL", true, 1, 0.0), DeskOrder::Status::Rejected, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own desk, so an earlier fill cannot add to the positions counted below.
    OrderDesk desk(market);
    const DeskOrder placed = desk.place(c.order);
    // A refused order is given an id too.
    EXPECT_FALSE(placed.id.empty());
    EXPECT_EQ(placed.status, c.status);
    if (c.status == DeskOrder::Status::Filled) {
      EXPECT_EQ(placed.average_price, c.fill_price);
      EXPECT_EQ(placed.filled, c.order.quantity);
      ASSERT_EQ(desk.positions().size(), 1u);
      // A sell with nothing held opens a short, shown as a negative quantity.
      EXPECT_EQ(desk.positions()[0].quantity, c.order.buy ? c.order.quantity : -c.order.quantity);
    } else {
      EXPECT_TRUE(desk.positions().empty());
    }
    if (c.status == DeskOrder::Status::Rejected) EXPECT_FALSE(placed.reject_reason.empty());
  }
}

// The market stands still throughout, so each buy fills at the same ask and each sell at the same
// bid. With a bid of 100.00 and an ask of 100.02, the sale realises 200 * -0.02 = -4, and buying
// back the short takes the total to -6.
TEST(OrderDesk, FillsMovePositionsAverageCostAndRealisedPnl) {
  ScriptedMarket market;
  OrderDesk desk(market);
  const QuoteChange q = market.quote("MSFT");
  desk.place(order("MSFT", true, 100));
  desk.place(order("MSFT", true, 100));
  ASSERT_EQ(desk.positions().size(), 1u);
  EXPECT_EQ(desk.positions()[0].quantity, 200);
  EXPECT_DOUBLE_EQ(desk.positions()[0].average_cost, q.ask);

  // Through zero: 200 close at the bid, the other 100 open short at it.
  desk.place(order("MSFT", false, 300));
  const DeskPosition p = desk.positions()[0];
  EXPECT_EQ(p.quantity, -100);
  // The short's cost is the bid alone; the closed long's average does not carry over.
  EXPECT_DOUBLE_EQ(p.average_cost, q.bid);
  EXPECT_NEAR(p.realized, 200 * (q.bid - q.ask), 1e-6);
  EXPECT_NEAR(desk.realized(), p.realized, 1e-9);

  desk.place(order("MSFT", true, 100));
  // A flat position stays in the list with quantity 0, which keeps its realised result readable.
  EXPECT_EQ(desk.positions()[0].quantity, 0);
  EXPECT_NEAR(desk.positions()[0].realized, 200 * (q.bid - q.ask) + 100 * (q.bid - q.ask), 1e-6);
}

TEST(OrderDesk, ARestingOrderFillsOnceTheMarketReachesItAndNotAfterACancel) {
  ScriptedMarket market;
  OrderDesk desk(market);
  std::vector<std::string> told;
  // Records each order update in turn; the other two callbacks are left null.
  desk.listen({[&](const DeskOrder& o) { told.push_back(o.id + " " + status_text(o.status)); }, nullptr, nullptr});
  const QuoteChange q = market.quote("TSLA");
  const DeskOrder near = desk.place(order("TSLA", true, 10, q.ask - kTick));
  // Has the same limit as the first order, so a price that fills that one would fill this one too
  // if the cancel had not taken effect.
  const DeskOrder cancelled = desk.place(order("TSLA", true, 10, q.ask - kTick));
  ASSERT_TRUE(desk.cancel(cancelled.id));
  EXPECT_FALSE(desk.cancel(cancelled.id)) << "a second cancel finds no working order";
  // The bound turns an order that never fills into a failed assertion instead of an endless loop.
  // Stepping the market fills nothing by itself in this loop; match() follows each step to try the
  // resting orders against the new prices.
  for (int step = 0; step < 20000 && desk.order(near.id)->status == DeskOrder::Status::Working; ++step) {
    market.step();
    desk.match();
  }
  const DeskOrder filled = *desk.order(near.id);
  ASSERT_EQ(filled.status, DeskOrder::Status::Filled);
  // A buy may fill below its limit, so only the upper bound is checked.
  EXPECT_LE(filled.average_price, near.limit);
  EXPECT_EQ(desk.order(cancelled.id)->status, DeskOrder::Status::Cancelled);
  EXPECT_FALSE(desk.cancel(near.id)) << "a filled order cannot be cancelled";
  // The exact list also shows that the two refused cancels told the listener nothing.
  EXPECT_EQ(told, (std::vector<std::string>{near.id + " Working", cancelled.id + " Working",
                                            cancelled.id + " Cancelled", near.id + " Filled"}));
}

TEST(OrderDesk, PreloadedOrdersStayOpenWhileTheMarketMoves) {
  ScriptedMarket market;
  OrderDesk desk(market);
  desk.preload(1000, "A");
  // The sells are take-profits on longs the desk holds, and nothing fills them or the buys.
  const auto held = [&desk] {
    std::map<std::string, double> quantities;
    // Keying by account and symbol makes the before and after comparison independent of the order
    // in which the desk lists positions.
    for (const DeskPosition& p : desk.positions()) quantities[p.account + " " + p.symbol] = p.quantity;
    return quantities;
  };
  const auto before = held();
  // Without this, an empty desk would pass the loop below without checking anything.
  ASSERT_FALSE(before.empty());
  for (const auto& [key, quantity] : before) EXPECT_GT(quantity, 0) << key;
  for (int step = 0; step < 300; ++step) {
    market.step();
    desk.match();
  }
  EXPECT_EQ(desk.working_orders().size(), 1000u);
  EXPECT_EQ(held(), before);
}

// Puts a program name in front, since argv[0] is not an option.
std::vector<std::string> args_of(std::vector<std::string> args) {
  args.insert(args.begin(), "orvane-stand");
  return args;
}

TEST(StandOptions, ReadsTheCommandLineAndRefusesWhatItDoesNotKnow) {
  struct Case {
    std::vector<std::string> args;
    // When false, the remaining fields are unused. The first accepted case gives only the folder
    // and so pins the defaults: ibkr, quic and no open orders.
    bool ok;
    std::string broker, source;
    std::size_t open_orders;
  } cases[] = {
      {{"--dir", "/tmp/s"}, true, "ibkr", "quic", 0},
      {{"--dir", "/tmp/s", "--broker", "dxtrade", "--source", "broker", "--open-orders", "1000"},
       true,
       "dxtrade",
       "broker",
       1000},
      {{"--source", "quic-tunnel", "--dir", "/tmp/s"}, true, "ibkr", "quic-tunnel", 0},
      {{"--source", "websocket", "--dir", "/tmp/s"}, true, "ibkr", "websocket", 0},
      {{}, false, "", "", 0},
      {{"--broker", "ibkr"}, false, "", "", 0},
      {{"--dir"}, false, "", "", 0},
      {{"--dir", "/tmp/s", "--broker", "tws"}, false, "", "", 0},
      {{"--dir", "/tmp/s", "--source", "QUIC"}, false, "", "", 0},
      {{"--dir", "/tmp/s", "--open-orders", "-1"}, false, "", "", 0},
      {{"--dir", "/tmp/s", "--open-orders", "12x"}, false, "", "", 0},
      {{"--dir", "/tmp/s", "--verbose", "1"}, false, "", "", 0},
  };
  for (const Case& c : cases) {
    // This copy must outlive argv, which holds pointers into its strings. It is also non-const, so
    // data() gives the char* that argv needs.
    auto args = args_of(c.args);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    const auto o = parse_options(static_cast<int>(argv.size()), argv.data());
    SCOPED_TRACE(testing::PrintToString(c.args));
    // Stops here on a mismatch, because the lines below read either the error or the value.
    ASSERT_EQ(o.has_value(), c.ok) << (o ? "" : o.error());
    if (!c.ok) {
      EXPECT_NE(o.error().find("usage: orvane-stand"), std::string::npos);
      continue;
    }
    EXPECT_EQ(o->dir, std::filesystem::path("/tmp/s"));
    EXPECT_EQ(o->broker, c.broker);
    EXPECT_EQ(o->source, c.source);
    EXPECT_EQ(o->open_orders, c.open_orders);
  }
}

TEST(StandFiles, TheAppReadsItsConfigurationForEachBrokerAndSource) {
  // Each address has its own port, so two endpoints swapped in the written configuration would
  // show up as a mismatch.
  StandEndpoints e;
  e.dxtrade_base_url = "https://127.0.0.1:1001";
  e.dxtrade_account = "D1";
  e.tws_address = "127.0.0.1:1002";
  e.quic_url = "quic://127.0.0.1:1003";
  e.websocket_url = "wss://127.0.0.1:1004/api/ws/l2";
  e.tunnel_url = "quic://127.0.0.1:1005";
  struct Case {
    std::string broker, source;
    core::BrokerType type;
    // What the configuration should hold, which is not always the option's own word: websocket
    // becomes ws, while the broker source keeps protocol quic and changes only market_data_source.
    std::string protocol, market_data_source;
  } cases[] = {
      {"ibkr", "quic", core::BrokerType::Ibkr, "quic", "ibkr"},
      {"ibkr", "websocket", core::BrokerType::Ibkr, "ws", "ibkr"},
      {"ibkr", "quic-tunnel", core::BrokerType::Ibkr, "quic-tunnel", "ibkr"},
      {"dxtrade", "broker", core::BrokerType::DxTrade, "quic", "broker"},
      {"dxtrade", "quic", core::BrokerType::DxTrade, "quic", "ibkr"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.broker + " " + c.source);
    StandOptions o;
    o.dir = "/tmp/stand";
    o.broker = c.broker;
    o.source = c.source;
    const auto text = app_config_toml(o, e);
    ASSERT_TRUE(text) << text.error();
    // Parsing the text with the app's own reader tests the writer and the reader together, so a
    // key they disagree on fails here.
    const auto config = core::Orvane2Config::from_toml(*text);
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->broker.broker_type, c.type);
    EXPECT_EQ(config->broker.base_url, e.dxtrade_base_url);
    // The gateway address is checked for Ibkr alone and the account id for DxTrade alone, while
    // the base URL above must be present for both.
    if (c.type == core::BrokerType::Ibkr) {
      EXPECT_EQ(config->broker.gateway_address, e.tws_address);
    } else {
      EXPECT_EQ(config->account.id, "D1");
    }
    EXPECT_FALSE(config->account.allow_live) << "the stand's accounts are paper accounts";
    EXPECT_EQ(config->l2.protocol, c.protocol);
    EXPECT_EQ(config->l2.market_data_source, c.market_data_source);
    EXPECT_EQ(config->l2.quic_url, e.quic_url);
    EXPECT_EQ(config->l2.remote, e.websocket_url);
    EXPECT_EQ(config->l2.tunnel_quic_url, e.tunnel_url);
    // The tunnel's far end is the same gateway address that a direct connection uses.
    EXPECT_EQ(config->l2.tunnel_ibkr_host, e.tws_address);
    EXPECT_TRUE(config->ui.auto_connect_broker);
    // A relative path would depend on the directory the app is started from.
    EXPECT_TRUE(std::filesystem::path(config->debug.log_file).is_absolute());
  }
}

}  // namespace
}  // namespace orvane::testkit::stand
