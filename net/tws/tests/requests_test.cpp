// Every request this system sends, against field lists written out from the protocol documentation.
#include <gtest/gtest.h>

#include "fields.hpp"
#include "net/tws/messages.hpp"

namespace orvane::net::tws {
namespace {

using Fields = std::vector<std::string>;

Fields fields(TwsResult<std::string> encoded) {
  EXPECT_TRUE(encoded) << (encoded ? "" : encoded.error().text);
  return encoded ? test::fields_of(*encoded) : Fields{};
}

Fields concat(std::initializer_list<Fields> parts) {
  Fields out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// conId, symbol, secType, expiry, strike, right, multiplier, exchange, primary exchange, currency, local symbol,
// trading class.
const Fields kAaplContract{"0", "AAPL", "STK", "", "0", "", "", "SMART", "", "USD", "", ""};

TEST(TwsRequests, HandshakeSendsApiPrefixAndFramedRange) {
  EXPECT_EQ(encode_handshake(169, 176), std::string("API\0\0\0\0\x09v169..176", 4 + 4 + 9));
}

TEST(TwsRequests, SimpleRequests) {
  struct Case {
    const char* name;
    TwsResult<std::string> encoded;
    Fields expected;
  };
  const Contract aapl = stock_contract("AAPL");
  Case cases[] = {
      {"startApi", encode_start_api(2001, ""), {"71", "2", "2001", ""}},
      {"reqManagedAccts", encode_req_managed_accounts(), {"17", "1"}},
      {"reqPositions", encode_req_positions(), {"61", "1"}},
      {"cancelPositions", encode_cancel_positions(), {"64", "1"}},
      {"reqAllOpenOrders", encode_req_all_open_orders(), {"16", "1"}},
      {"reqAccountSummary", encode_req_account_summary(9, "All", "NetLiquidation,$LEDGER:ALL"),
       {"62", "1", "9", "All", "NetLiquidation,$LEDGER:ALL"}},
      {"cancelAccountSummary", encode_cancel_account_summary(9), {"63", "1", "9"}},
      {"reqPnL", encode_req_pnl(4, "DU123", ""), {"92", "4", "DU123", ""}},
      {"cancelPnL", encode_cancel_pnl(4), {"93", "4"}},
      {"cancelOrder", encode_cancel_order(42, ""), {"4", "1", "42", ""}},
      {"reqMatchingSymbols", encode_req_matching_symbols(5, " aa"), {"81", "5", " aa"}},
      {"reqContractDetails at 176", encode_req_contract_details(6, aapl, 176),
       concat({{"9", "8", "6"}, kAaplContract, {"0", "", "", ""}})},
      {"reqContractDetails at 175", encode_req_contract_details(6, aapl, 175),
       concat({{"9", "8", "6"}, kAaplContract, {"0", "", ""}})},
      {"reqMktDepth", encode_req_mkt_depth(7, aapl, 10, true), concat({{"10", "5", "7"}, kAaplContract, {"10", "1", ""}})},
      {"cancelMktDepth", encode_cancel_mkt_depth(7, true), {"11", "1", "7", "1"}},
      {"reqTickByTickData", encode_req_tick_by_tick(8, aapl, "AllLast", 0, false),
       concat({{"97", "8"}, kAaplContract, {"AllLast", "0", "0"}})},
      {"cancelTickByTickData", encode_cancel_tick_by_tick(8), {"98", "8"}},
      {"reqMktData", encode_req_mkt_data(3, aapl, "233", false, false),
       concat({{"1", "11", "3"}, kAaplContract, {"0", "233", "0", "0", ""}})},
      {"cancelMktData", encode_cancel_mkt_data(3), {"2", "2", "3"}},
  };
  for (auto& c : cases) EXPECT_EQ(fields(std::move(c.encoded)), c.expected) << c.name;
}

// placeOrder's defaults after the fields this system sets, in the server's reading order at 169..176.
Fields place_order_tail() {
  return {
      "",            // shares allocation (deprecated, still read)
      "0", "", "",   // discretionary amount, good after time, good till date
      "", "", "", "",  // FA group, method, percentage, profile
      "",            // model code
      "0", "", "-1",  // short-sale slot, designated location, exempt code
      "0", "", "", "0", "", "",  // OCA type, rule 80A, settling firm, all or none, min qty, percent offset
      "0", "0", "",  // e-trade only, firm quote only, NBBO price cap
      "0", "", "", "",  // auction strategy, starting price, stock ref price, delta
      "", "",        // stock range lower, upper
      "0",           // override percentage constraints
      "", "", "", "",  // volatility, volatility type, delta-neutral order type, delta-neutral aux price
      "0", "",       // continuous update, reference price type
      "", "",        // trail stop price, trailing percent
      "", "", "",    // scale init level size, subs level size, price increment
      "", "", "",    // scale table, active start time, active stop time
      "",            // hedge type
      "0",           // opt out of SMART routing
      "", "",        // clearing account, clearing intent
      "0",           // not held
      "0",           // delta-neutral contract present
      "",            // algo strategy
      "",            // algo id
      "0",           // what-if
      "",            // order misc options
      "0",           // solicited
      "0", "0",      // randomize size, randomize price
      "0",           // conditions count
      "", "", "", "", "", "", "0",  // adjusted order type, trigger, limit offset, stop, stop limit, trailing, unit
      "",            // ext operator
      "", "",        // soft-dollar tier name, value
      "",            // cash quantity
      "", "", "", "",  // MiFID II decision maker, algo, execution trader, algo
      "0",           // don't use auto price for hedge
      "0",           // is OMS container
      "0",           // discretionary up to limit price
      "",            // use price management algo
      "",            // duration
      "",            // post to ATS
      "0",           // auto-cancel parent
      "",            // advanced error override
      "",            // manual order time
  };
}

TEST(TwsRequests, PlaceOrderCarriesEveryFieldOfTheVersion) {
  Order limit;
  limit.action = "BUY";
  limit.total_quantity = 100;
  limit.order_type = "LMT";
  limit.lmt_price = 189.5;
  limit.tif = "DAY";
  limit.account = "DU123";
  const Fields head = concat({{"3", "7"}, kAaplContract, {"", ""}});
  const Fields order_fields{"BUY", "100", "LMT", "189.5", "", "DAY", "", "DU123", "", "0", "", "1",
                            "0",   "0",   "0",   "0",     "0", "0",  "0"};
  EXPECT_EQ(fields(encode_place_order(7, stock_contract("AAPL"), limit, 176)),
            concat({head, order_fields, place_order_tail()}));

  // PEG MID orders read two offsets more from the peg-offset version on.
  Order peg = limit;
  peg.order_type = "PEG MID";
  peg.lmt_price.reset();
  auto peg_fields = fields(encode_place_order(7, stock_contract("AAPL"), peg, 176));
  auto peg_fields_169 = fields(encode_place_order(7, stock_contract("AAPL"), peg, 169));
  EXPECT_EQ(peg_fields.size(), peg_fields_169.size() + 2);
  EXPECT_EQ(Fields(peg_fields.end() - 2, peg_fields.end()), (Fields{"", ""}));
}

TEST(TwsRequests, AFieldWithANulRefusesTheWholeMessage) {
  Order o;
  o.action = "BUY";
  o.total_quantity = 1;
  o.order_type = "MKT";
  o.tif = "DAY";
  o.account = std::string("DU1\0", 4);
  auto p = encode_place_order(1, stock_contract("AAPL"), o, 176);
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().text.find("placeOrder refused before sending: field 24 holds a NUL byte"), std::string::npos)
      << p.error().text;
  EXPECT_FALSE(encode_req_matching_symbols(1, std::string("A\0B", 3)));
}

}  // namespace
}  // namespace orvane::net::tws
