#include "testkit/tws/gateway_messages.hpp"

namespace orvane::testkit::tws {

namespace {

void add(Fields& f, std::initializer_list<const char*> values) {
  for (const char* v : values) f.emplace_back(v);
}

}  // namespace

Fields open_order(const OpenOrderFixture& o) {
  Fields f{"5", std::to_string(o.order_id),
           o.con_id, o.symbol, "STK", "", "0", "?", "", "SMART", "USD", o.symbol, "NMS",  // contract
           o.action, o.quantity, o.order_type, o.lmt_price, "0.0", o.tif,
           "", o.account, "", "0", "", o.client_id, o.perm_id,  // OCA group .. perm id
           "0", "0", "0", ""};                                   // outside RTH, hidden, discretionary, good after
  add(f, {"",                   // shares allocation
          "", "", "", "",       // FA group, method, percentage, profile
          "", "",               // model code, good till date
          "", "", "",           // rule 80A, percent offset, settling firm
          "0", "", "-1",        // short-sale slot, location, exempt code
          "0", "", "", "",      // auction strategy, box order
          "", "",               // stock range
          "0",                  // display size
          "0", "0", "0", "", "0",  // block, sweep, all or none, min qty, OCA type
          "0", "0", "",         // e-trade only, firm quote only, NBBO cap
          "0", "0",             // parent id, trigger method
          "", "0"});            // volatility, volatility type
  f.push_back(o.delta_neutral_order_type);
  f.emplace_back("");  // delta-neutral aux price
  if (!o.delta_neutral_order_type.empty()) add(f, {"0", "", "", "", "", "0", "0", ""});
  add(f, {"0", "",              // continuous update, reference price type
          "", "",               // trail stop price, trailing percent
          "", "",               // basis points, type
          "",                   // combo legs description
          "1", "1", "2", "BUY", "SMART", "0", "0", "", "-1",  // one combo leg
          "1", "",              // one order combo leg price
          "1", "NonGuaranteed", "1",  // one smart combo routing parameter
          "", ""});             // scale init level size, subs level size
  f.push_back(o.scale_price_increment);
  if (!o.scale_price_increment.empty()) add(f, {"", "", "", "0", "", "", "0"});
  add(f, {"", "0", "", "", "0", "0"});  // hedge type, opt out, clearing account, intent, not held, no DN contract
  f.push_back(o.algo_strategy);
  if (!o.algo_strategy.empty()) add(f, {"1", "adaptivePriority", "Normal"});
  add(f, {"0", "0"});  // solicited, what-if
  f.push_back(o.status);
  add(f, {"", "", "", "", "", "", "", "", "",  // margins before, change, after
          "", "", "", "", ""});               // commission, min, max, currency, warning text
  return f;
}

Fields order_status(int order_id, const std::string& status, const std::string& filled, const std::string& remaining,
                    const std::string& avg_fill_price, const std::string& client_id, const std::string& perm_id) {
  return {"3", std::to_string(order_id), status, filled, remaining, avg_fill_price, perm_id, "0",
          avg_fill_price, client_id, "", "0"};
}

Fields position(const std::string& account, const std::string& con_id, const std::string& symbol,
                const std::string& quantity, const std::string& avg_cost) {
  return {"61", "3", account, con_id, symbol, "STK", "", "0", "", "", "NASDAQ", "USD", symbol, "NMS",
          quantity, avg_cost};
}

Fields account_summary(const std::string& req_id, const std::string& account, const std::string& tag,
                       const std::string& value, const std::string& currency) {
  return {"63", "1", req_id, account, tag, value, currency};
}

Fields error_message(const std::string& id, const std::string& code, const std::string& text) {
  return {"4", "2", id, code, text, ""};
}

Fields order_rejected(int order_id, const std::string& reason) {
  return error_message(std::to_string(order_id), "201", "Order rejected - reason:" + reason);
}

Fields pnl(const std::string& req_id, const std::string& daily, const std::string& unrealized,
           const std::string& realized) {
  return {"94", req_id, daily, unrealized, realized};
}

Fields symbol_samples(const std::string& req_id, const std::vector<SymbolSampleFixture>& samples) {
  Fields f{"79", req_id, std::to_string(samples.size())};
  for (const auto& s : samples) {
    f.insert(f.end(), {s.con_id, s.symbol, s.sec_type, s.primary_exchange, s.currency, "0", s.description, ""});
  }
  return f;
}

Fields contract_details(const std::string& req_id, const ContractDetailsFixture& d) {
  return {"10", req_id, d.symbol, d.sec_type, "", "0", "", "SMART", d.currency, d.symbol,  // .. local symbol
          "NMS", "NMS", d.con_id, d.min_tick, d.multiplier,                              // market name .. multiplier
          "ACTIVETIM,AD,ADJUST", "SMART,AMEX,NASDAQ", "1", "0",                          // order types .. under con id
          d.long_name, "NASDAQ", "", "Technology", "Computers", "Computers", "US/Eastern", d.trading_hours,
          "20261216:0930-20261216:1600",  // liquid hours
          "", "",                          // ev rule, ev multiplier
          "1", "ISIN", "US0378331005",     // sec id list
          "1", "", "", "26,26", "", "COMMON", "1", "1", "100"};
}

void serve_empty_account(FakeTwsSession& s, const std::string& account) {
  s.serve({{"17", [account](FakeTwsSession& s, const Fields&) { s.send({"15", "1", account}); }},
           {"61", [](FakeTwsSession& s, const Fields&) { s.send({"62", "1"}); }},
           {"16", [](FakeTwsSession& s, const Fields&) { s.send({"53", "1"}); }},
           {"62", [](FakeTwsSession& s, const Fields& f) { s.send({"64", "1", f.at(2)}); }}});
}

}  // namespace orvane::testkit::tws
