/*
 * Builds sample state records by value from fixed literals; callers choose identifiers and a few
 * variations, and the other strings are mostly derived from those identifiers, so records with
 * different ids stay distinguishable. Orders and positions default to account "A1", which a
 * matching account must be given explicitly, as account() has no default id.
 */
#pragma once
// Fully filled records for the state tests: every field present, so a writer that forgets one shows.
#include <nlohmann/json.hpp>

#include "core/state/records.hpp"

namespace orvane::core::samples {

inline Account account(std::string id, bool paper = true) {
  return Account{std::move(id), "CODE-1", paper, "MARGIN", std::vector<std::string>{"STOCK", "ETF"}, "USD"};
}

inline AccountMetrics metrics(double equity) {
  // The values are positional, so they must follow the struct's field order; equity fills both the
  // third and the sixth.
  return AccountMetrics{1000.5, -12.25, equity, 100.0, 50.0, equity, 900.0, 4000.0, 800.0, 1.5, 2.5, -3.5};
}

inline OrderLeg leg(std::string symbol) {
  return OrderLeg{std::move(symbol), "OPENING", 10.5, 1.0, 100.0, 40.0, 60.0, 10.25};
}

inline Order order(std::string id, std::string symbol, std::string account = "A1") {
  Order o;
  o.account = std::move(account);
  o.orderId = id;
  o.orderCode = "C-" + id;
  o.version = 3;
  o.clientOrderId = "client-" + id;
  o.actionCode = "NEW";
  o.legCount = 1;
  o.type = "LIMIT";
  o.instrument = symbol;
  o.status = "WORKING";
  o.finalStatus = false;
  o.side = "BUY";
  o.tif = "DAY";
  // leg() repeats this order's numbers (price 10.5, average 10.25, 40 filled + 60 remaining =
  // 100); change both together.
  o.legs = std::vector<OrderLeg>{leg(symbol)};
  o.issueTime = "2024-01-02T14:30:00Z";
  o.transactionTime = "2024-01-02T14:31:00Z";
  o.orderChainId = "chain-" + id;
  o.quantity = 100;
  o.limitPrice = 10.5;
  o.averagePrice = 10.25;
  o.filledQuantity = 40;
  o.remainingQuantity = 60;
  o.rejectReason = "none";
  o.timeInForce = "DAY";
  return o;
}

inline Position position(std::string symbol, std::string account = "A1") {
  Position p;
  p.uid = "uid-" + symbol;
  p.accountId = std::move(account);
  p.positionKey = PositionKey{"77", "PC-" + symbol};
  p.quantity = -200;
  p.cost = 2000.5;
  // Cost per unit: 2000.5 / 200 = 10.0025, with the sign of the quantity dropped.
  p.costBasis = 10.0025;
  p.openCost = 2000.5;
  p.marginRate = 0.25;
  p.time = 1700000000000;
  p.modifiedTime = 1700000001000;
  p.userLogin = "trader";
  // An object here and an array holding a null below, so two JSON shapes are covered.
  p.takeProfit = json::JsonValue::from(nlohmann::json::parse(R"({"price":12.5,"enabled":true})"));
  p.stopLoss = json::JsonValue::from(nlohmann::json::parse(R"([1,"x",null])"));
  // Moved last, because uid and positionKey above still read symbol.
  p.symbol = std::move(symbol);
  return p;
}

inline Instrument instrument(std::string symbol, std::string id = "42") {
  Instrument i;
  i.id = std::move(id);
  i.symbol = symbol;
  i.description = symbol + " Inc.";
  i.type = "STOCK";
  i.subtype = "COMMON";
  i.currency = "USD";
  i.currencyPrecision = 2;
  i.precision = 4;
  i.pipsSize = 0.0001;
  i.quantityIncrement = 1;
  i.quantityPrecision = 0;
  i.priceIncrement = 0.01;
  i.lotSize = 100;
  i.multiplier = 1;
  i.open = true;
  i.tradingHours = "09:30-16:00";
  i.additionalFields = std::map<std::string, std::string>{{"EASY_TO_BORROW", "true"}, {"SECTOR", "Tech"}};
  return i;
}

inline PriceQuote quote(std::string symbol) { return PriceQuote{std::move(symbol), 10.0, 10.02, 10.01, 1700000000123, 150000}; }

inline ShortLocateRequest locate(std::string id, bool with_quote = true) {
  ShortLocateRequest r{std::move(id), "GME", 500, "LOCATE-A", ShortLocateStatus::Quoted, std::nullopt,
                       "2024-01-02T14:30:00Z"};
  // 400 * 0.05 = 20.0, for fewer than the 500 requested. Without a quote the status is still
  // Quoted.
  if (with_quote) r.quote = ShortLocateQuote{400, 0.05, 20.0, "2024-01-02T14:35:00Z"};
  return r;
}

}  // namespace orvane::core::samples
