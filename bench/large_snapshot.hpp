/*
 * Builds one trading state in memory from loop indexes and constants alone, so repeated calls give
 * equal contents and timings can be compared. The instruments come first and set the symbols SYM0
 * to SYM499, which the quotes, positions and orders then reuse. Positions cover the first 200
 * symbols, while orders go round all 500 twice. The state is returned by value, so a caller may
 * change its own without affecting another's.
 */
#pragma once
// A large trading snapshot for the benchmarks of what the broker stream writes and sends: 1,000 working orders of
// two legs each, 500 instruments with their quotes, 200 positions.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/state/app_state.hpp"

namespace orvane::bench {

inline core::AppState large_snapshot() {
  using namespace core;
  AppState s;
  s.current_account = Account{"ACC-1", "CODE-1", true, "MARGIN", std::vector<std::string>{"STOCK", "ETF"}, "USD"};
  // Copies the current account, so it has to be set before this line.
  s.accounts = {*s.current_account, Account{"ACC-2", "CODE-2", false}};
  s.metrics = AccountMetrics{1000.5, -12.25, 50000, 100, 50, 50000, 900, 4000, 800, 1.5, 2.5, -3.5};
  for (int i = 0; i < 500; ++i) {
    const std::string symbol = "SYM" + std::to_string(i);
    Instrument in;
    in.id = std::to_string(1000 + i);
    in.symbol = symbol;
    in.description = symbol + " Holdings Inc.";
    in.type = "STOCK";
    in.currency = "USD";
    in.currencyPrecision = 2;
    in.precision = 4;
    in.priceIncrement = 0.01;
    in.lotSize = 100;
    in.open = true;
    // The flag is text rather than a boolean, "true" for odd i.
    in.additionalFields = std::map<std::string, std::string>{{"EASY_TO_BORROW", i % 2 ? "true" : "false"}};
    s.instruments.push_back(std::move(in));
    s.prices.emplace(symbol, PriceQuote{symbol, 10.0 + i * 0.01, 10.02 + i * 0.01, 10.01 + i * 0.01,
                                        1700000000123 + i, 150000 + i});
  }
  for (int i = 0; i < 200; ++i) {
    Position p;
    p.uid = "pos-" + std::to_string(i);
    p.accountId = "ACC-1";
    // Repeats the id of instrument i: position 7 has "1007", as SYM7 does.
    p.positionKey = PositionKey{std::to_string(1000 + i), "PC-" + std::to_string(i)};
    // Odd rows are short: i = 0 gives 100, i = 1 gives -101.
    p.quantity = (i % 2 ? -1 : 1) * (100.0 + i);
    p.cost = 1234.56 + i;
    p.costBasis = 12.3456 + i;
    p.openCost = 1234.56 + i;
    p.time = 1700000000000 + i;
    p.modifiedTime = 1700000001000 + i;
    p.userLogin = "trader";
    p.symbol = "SYM" + std::to_string(i);
    s.positions.push_back(std::move(p));
  }
  for (int i = 0; i < 1000; ++i) {
    // Orders 3 and 503 share SYM3; as 500 is even, both also get the same side, SELL.
    const std::string symbol = "SYM" + std::to_string(i % 500);
    Order o;
    o.account = "ACC-1";
    o.orderId = std::to_string(500000 + i);
    o.orderCode = "OC-" + std::to_string(i);
    o.version = 2;
    o.clientOrderId = "client-" + std::to_string(i);
    o.legCount = 2;
    o.type = "LIMIT";
    o.instrument = symbol;
    o.status = "WORKING";
    o.finalStatus = false;
    o.side = i % 2 ? "SELL" : "BUY";
    o.tif = "DAY";
    // The first leg's 40 and 60 add up to its 100 and match the order's own filled and remaining
    // quantities below; the second has nothing filled and leaves its last value empty.
    o.legs = std::vector<OrderLeg>{OrderLeg{symbol, "OPENING", 10.25, 1, 100, 40, 60, 10.24},
                                   OrderLeg{symbol, "CLOSING", 10.5, 1, 100, 0, 100, std::nullopt}};
    o.issueTime = "2024-01-02T14:30:00Z";
    o.transactionTime = "2024-01-02T14:31:00Z";
    o.orderChainId = "chain-" + std::to_string(i);
    o.quantity = 100;
    // Runs from 10.25 to 20.24 at i = 999, while the leg prices stay fixed.
    o.limitPrice = 10.25 + i * 0.01;
    o.filledQuantity = 40;
    o.remainingQuantity = 60;
    o.timeInForce = "DAY";
    s.orders.push_back(std::move(o));
  }
  s.connected = true;
  s.status = "Connected";
  return s;
}

}  // namespace orvane::bench
