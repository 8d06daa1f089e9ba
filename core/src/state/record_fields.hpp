/*
 * Each visit_fields overload calls the visitor with a key and the matching member, and the visitor
 * decides what to do with them. Lists and nested records, such as an order's legs, are passed
 * whole, so the visitor must handle their types itself. The order of the calls is the order of the
 * keys in the text form. Reading does not use these lists: read_record in record_json.cpp names
 * its keys again, so a renamed key has to change in both places.
 */
#pragma once
// The written fields of every record, in key order, listed once: both JSON forms walk these lists, so the
// text form and the value form cannot disagree on a key.
#include "core/state/records.hpp"

namespace orvane::core::detail {

// Account is written but has no read_record in record_json.cpp; the same holds for PriceQuote,
// ShortLocateQuote and ShortLocateRequest.
template <class V>
void visit_fields(const Account& r, V& v) {
  v("id", r.id);
  v("accountCode", r.accountCode);
  v("paperMoney", r.paperMoney);
  v("cashType", r.cashType);
  v("tradeAssetTypes", r.tradeAssetTypes);
  v("currency", r.currency);
}

// The visitor is taken by non-const reference here and in the other lists, so it can carry state
// such as an open writer from one field to the next; a temporary cannot be passed.
template <class V>
void visit_fields(const AccountMetrics& r, V& v) {
  v("availableFunds", r.availableFunds);
  v("openPl", r.openPl);
  v("equity", r.equity);
  v("initialMargin", r.initialMargin);
  v("maintenanceMargin", r.maintenanceMargin);
  v("netLiquidation", r.netLiquidation);
  v("cashWithoutLoan", r.cashWithoutLoan);
  v("stockBuyingPower", r.stockBuyingPower);
  v("settledFunds", r.settledFunds);
  v("dayClosedPl", r.dayClosedPl);
  v("dayNetPl", r.dayNetPl);
  v("dayOpenPl", r.dayOpenPl);
}

template <class V>
void visit_fields(const OrderLeg& r, V& v) {
  v("instrument", r.instrument);
  v("positionEffect", r.positionEffect);
  v("price", r.price);
  v("legRatio", r.legRatio);
  v("quantity", r.quantity);
  v("filledQuantity", r.filledQuantity);
  v("remainingQuantity", r.remainingQuantity);
  v("averagePrice", r.averagePrice);
}

// The four read-only fields (instruments, createdTime, modifiedTime, lastFillTime) are deliberately absent.
template <class V>
void visit_fields(const Order& r, V& v) {
  // read_record<Order> does fill those four, so an order that is read and written again comes out
  // without them.
  v("account", r.account);
  v("orderId", r.orderId);
  v("orderCode", r.orderCode);
  v("version", r.version);
  v("clientOrderId", r.clientOrderId);
  v("actionCode", r.actionCode);
  v("legCount", r.legCount);
  v("type", r.type);
  v("instrument", r.instrument);
  v("status", r.status);
  v("finalStatus", r.finalStatus);
  v("side", r.side);
  v("tif", r.tif);
  // Passed as one value; the text form writes each leg through the OrderLeg list above.
  v("legs", r.legs);
  v("issueTime", r.issueTime);
  v("transactionTime", r.transactionTime);
  v("orderChainId", r.orderChainId);
  v("quantity", r.quantity);
  v("limitPrice", r.limitPrice);
  v("averagePrice", r.averagePrice);
  v("filledQuantity", r.filledQuantity);
  v("remainingQuantity", r.remainingQuantity);
  v("rejectReason", r.rejectReason);
  // Separate from tif: each has its own member and key, and neither is filled from the other here
  // or on reading.
  v("timeInForce", r.timeInForce);
}

template <class V>
void visit_fields(const PositionKey& r, V& v) {
  v("instrumentId", r.instrumentId);
  v("positionCode", r.positionCode);
}

template <class V>
void visit_fields(const Position& r, V& v) {
  v("uid", r.uid);
  v("accountId", r.accountId);
  // A nested object with its own list, the PositionKey one, so its keys do not appear at this
  // level.
  v("positionKey", r.positionKey);
  v("quantity", r.quantity);
  v("cost", r.cost);
  v("costBasis", r.costBasis);
  v("openCost", r.openCost);
  v("marginRate", r.marginRate);
  v("time", r.time);
  v("modifiedTime", r.modifiedTime);
  v("userLogin", r.userLogin);
  // takeProfit and stopLoss are read back with read_json_value rather than as numbers, so their
  // type is not fixed by the reader.
  v("takeProfit", r.takeProfit);
  v("stopLoss", r.stopLoss);
  v("symbol", r.symbol);
}

template <class V>
void visit_fields(const Instrument& r, V& v) {
  v("id", r.id);
  v("symbol", r.symbol);
  v("description", r.description);
  v("type", r.type);
  v("subtype", r.subtype);
  v("currency", r.currency);
  v("currencyPrecision", r.currencyPrecision);
  v("precision", r.precision);
  v("pipsSize", r.pipsSize);
  v("quantityIncrement", r.quantityIncrement);
  v("quantityPrecision", r.quantityPrecision);
  v("priceIncrement", r.priceIncrement);
  v("lotSize", r.lotSize);
  v("multiplier", r.multiplier);
  v("open", r.open);
  v("tradingHours", r.tradingHours);
  v("additionalFields", r.additionalFields);
}

template <class V>
void visit_fields(const PriceQuote& r, V& v) {
  v("symbol", r.symbol);
  v("bid", r.bid);
  v("ask", r.ask);
  v("last", r.last);
  v("timestamp", r.timestamp);
  v("volume", r.volume);
}

template <class V>
void visit_fields(const ShortLocateQuote& r, V& v) {
  v("availableQuantity", r.availableQuantity);
  v("ratePerShare", r.ratePerShare);
  v("totalCost", r.totalCost);
  v("expiresAt", r.expiresAt);
}

// Also the payload of the short-locate-update event, so a changed key here reaches the windows as
// well.
template <class V>
void visit_fields(const ShortLocateRequest& r, V& v) {
  v("id", r.id);
  v("symbol", r.symbol);
  v("requestedQuantity", r.requestedQuantity);
  v("destination", r.destination);
  v("status", r.status);
  v("quote", r.quote);
  v("createdAt", r.createdAt);
}

}  // namespace orvane::core::detail
