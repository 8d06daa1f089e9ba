/*
 * Converts records to JSON text, to nlohmann values and back. Both writing directions forward to
 * templates that walk the visit_fields lists, so they hold no keys of their own. Reading goes the
 * other way: each read_record names its keys, lets an ObjectReader fill a fresh record, and passes
 * both to finish, which yields the record or the error. The read_ functions call read_record in
 * its default form, and the _text versions run the same functions on JSON text.
 */
#include "core/state/record_json.hpp"

#include <nlohmann/json.hpp>

#include "record_fields.hpp"
#include "text_form.hpp"
#include "value_form.hpp"

namespace orvane::core {

// The text is added at the end of out, which is not cleared, so a record can be written into the
// middle of a larger document.
void append_json(std::string& out, const Account& record) { detail::write_text(out, record); }
void append_json(std::string& out, const AccountMetrics& record) { detail::write_text(out, record); }
void append_json(std::string& out, const OrderLeg& record) { detail::write_text(out, record); }
void append_json(std::string& out, const Order& record) { detail::write_text(out, record); }
void append_json(std::string& out, const PositionKey& record) { detail::write_text(out, record); }
void append_json(std::string& out, const Position& record) { detail::write_text(out, record); }
void append_json(std::string& out, const Instrument& record) { detail::write_text(out, record); }
void append_json(std::string& out, const PriceQuote& record) { detail::write_text(out, record); }
void append_json(std::string& out, const ShortLocateQuote& record) { detail::write_text(out, record); }
void append_json(std::string& out, const ShortLocateRequest& record) { detail::write_text(out, record); }

// These return a value tree for callers that go on working with the JSON; where only text is
// needed, append_json avoids building one.
nlohmann::json to_json_value(const Account& record) { return detail::to_value(record); }
nlohmann::json to_json_value(const AccountMetrics& record) { return detail::to_value(record); }
nlohmann::json to_json_value(const OrderLeg& record) { return detail::to_value(record); }
nlohmann::json to_json_value(const Order& record) { return detail::to_value(record); }
nlohmann::json to_json_value(const PositionKey& record) { return detail::to_value(record); }
nlohmann::json to_json_value(const Position& record) { return detail::to_value(record); }
nlohmann::json to_json_value(const Instrument& record) { return detail::to_value(record); }
nlohmann::json to_json_value(const PriceQuote& record) { return detail::to_value(record); }
nlohmann::json to_json_value(const ShortLocateQuote& record) { return detail::to_value(record); }
nlohmann::json to_json_value(const ShortLocateRequest& record) { return detail::to_value(record); }

namespace {

using json::ObjectReader;
using json::ReadResult;

// Ends every read_record. Record is deduced from the argument, so callers must pass an rvalue: an
// lvalue would make it a reference type and change the result type.
template <class Record>
ReadResult<Record> finish(ObjectReader&& in, Record&& record) {
  // The chained field calls hand back the reader, not a result, so this is where a failed read is
  // noticed. The partly filled record is then dropped and only the error is returned.
  if (auto done = std::move(in).finish(); !done) return runtime::unexpected(std::move(done).error());
  return std::move(record);
}

using json::RecordForm;

// Nested records are read in the form their parent was allowed.
template <class Record>
auto nested(RecordForm form) {
  // The form is captured by value because the returned lambda is used after this call has ended.
  return [form](const nlohmann::json& value) { return read_record<Record>(value, form); };
}

}  // namespace

// Serves both for a leg on its own and for the elements of an order's legs, where the order's form
// is passed down.
template <>
ReadResult<OrderLeg> read_record<OrderLeg>(const nlohmann::json& value, RecordForm form) {
  OrderLeg r;
  ObjectReader in(value, "struct OrderLeg", form);
  // The price, ratio and quantity fields go through lenient_number_field, while the two texts use
  // the plain string reader. A new numeric field should follow its neighbours, or one leg would be
  // read by two different rules.
  in.optional("instrument", r.instrument, json::read_string)
      .optional("positionEffect", r.positionEffect, json::read_string)
      .lenient("price", r.price, json::lenient_number_field)
      .lenient("legRatio", r.legRatio, json::lenient_number_field)
      .lenient("quantity", r.quantity, json::lenient_number_field)
      .lenient("filledQuantity", r.filledQuantity, json::lenient_number_field)
      .lenient("remainingQuantity", r.remainingQuantity, json::lenient_number_field)
      .lenient("averagePrice", r.averagePrice, json::lenient_number_field);
  return finish(std::move(in), std::move(r));
}

// Reads every key that the Order list writes, and four more that are never written: instruments,
// createdTime, modifiedTime and lastFillTime.
template <>
ReadResult<Order> read_record<Order>(const nlohmann::json& value, RecordForm form) {
  Order r;
  ObjectReader in(value, "struct Order", form);
  // The choice of reader varies by key: orderId and orderChainId use the lenient text reader, but
  // clientOrderId and orderCode the plain string one. Prices and quantities are lenient numbers,
  // while version, legCount and the times at the end are read as 64-bit integers. The legs are
  // read by list_of with the nested reader, so each element goes through read_record<OrderLeg>.
  in.optional("account", r.account, json::read_string)
      .lenient("orderId", r.orderId, json::lenient_text_field)
      .optional("orderCode", r.orderCode, json::read_string)
      .optional("version", r.version, json::read_i64)
      .optional("clientOrderId", r.clientOrderId, json::read_string)
      .optional("actionCode", r.actionCode, json::read_string)
      .optional("legCount", r.legCount, json::read_i64)
      .optional("type", r.type, json::read_string)
      .optional("instrument", r.instrument, json::read_string)
      .optional("status", r.status, json::read_string)
      .optional("finalStatus", r.finalStatus, json::read_bool)
      .optional("side", r.side, json::read_string)
      .optional("tif", r.tif, json::read_string)
      .optional("legs", r.legs, json::list_of(nested<OrderLeg>(form)))
      .optional("issueTime", r.issueTime, json::read_string)
      .optional("transactionTime", r.transactionTime, json::read_string)
      .lenient("orderChainId", r.orderChainId, json::lenient_text_field)
      .lenient("quantity", r.quantity, json::lenient_number_field)
      .lenient("limitPrice", r.limitPrice, json::lenient_number_field)
      .lenient("averagePrice", r.averagePrice, json::lenient_number_field)
      .lenient("filledQuantity", r.filledQuantity, json::lenient_number_field)
      .lenient("remainingQuantity", r.remainingQuantity, json::lenient_number_field)
      .optional("rejectReason", r.rejectReason, json::read_string)
      .optional("timeInForce", r.timeInForce, json::read_string)
      .optional("instruments", r.instruments, json::read_json_value)
      .optional("createdTime", r.createdTime, json::read_i64)
      .optional("modifiedTime", r.modifiedTime, json::read_i64)
      .optional("lastFillTime", r.lastFillTime, json::read_i64);
  return finish(std::move(in), std::move(r));
}

// Reached through the positionKey of a position as well as directly through read_position_key.
template <>
ReadResult<PositionKey> read_record<PositionKey>(const nlohmann::json& value, RecordForm form) {
  PositionKey r;
  ObjectReader in(value, "struct PositionKey", form);
  // instrumentId is read leniently, as is the id of an Instrument, so the two sides of that pair
  // follow the same rule.
  in.lenient("instrumentId", r.instrumentId, json::lenient_text_field)
      .optional("positionCode", r.positionCode, json::read_string);
  return finish(std::move(in), std::move(r));
}

// Unlike Order, there is no lenient field at this level; only the nested key has one.
template <>
ReadResult<Position> read_record<Position>(const nlohmann::json& value, RecordForm form) {
  Position r;
  ObjectReader in(value, "struct Position", form);
  // Quantity and costs use read_f64, not the lenient number reader that Order uses for its
  // quantities, so input accepted for an order's quantity need not be accepted here. takeProfit
  // and stopLoss are taken as raw JSON values.
  in.optional("uid", r.uid, json::read_string)
      .optional("accountId", r.accountId, json::read_string)
      .optional("positionKey", r.positionKey, nested<PositionKey>(form))
      .optional("quantity", r.quantity, json::read_f64)
      .optional("cost", r.cost, json::read_f64)
      .optional("costBasis", r.costBasis, json::read_f64)
      .optional("openCost", r.openCost, json::read_f64)
      .optional("marginRate", r.marginRate, json::read_f64)
      .optional("time", r.time, json::read_i64)
      .optional("modifiedTime", r.modifiedTime, json::read_i64)
      .optional("userLogin", r.userLogin, json::read_string)
      .optional("takeProfit", r.takeProfit, json::read_json_value)
      .optional("stopLoss", r.stopLoss, json::read_json_value)
      .optional("symbol", r.symbol, json::read_string);
  return finish(std::move(in), std::move(r));
}

// Only id is read leniently; the remaining keys use the reader for their exact type.
template <>
ReadResult<Instrument> read_record<Instrument>(const nlohmann::json& value, RecordForm form) {
  Instrument r;
  ObjectReader in(value, "struct Instrument", form);
  // The precisions are read as 32-bit integers, whereas the sizes and increments are doubles,
  // which leaves room for fractional steps such as 0.01. additionalFields is read as a map of
  // strings.
  in.lenient("id", r.id, json::lenient_text_field)
      .optional("symbol", r.symbol, json::read_string)
      .optional("description", r.description, json::read_string)
      .optional("type", r.type, json::read_string)
      .optional("subtype", r.subtype, json::read_string)
      .optional("currency", r.currency, json::read_string)
      .optional("currencyPrecision", r.currencyPrecision, json::read_i32)
      .optional("precision", r.precision, json::read_i32)
      .optional("pipsSize", r.pipsSize, json::read_f64)
      .optional("quantityIncrement", r.quantityIncrement, json::read_f64)
      .optional("quantityPrecision", r.quantityPrecision, json::read_i32)
      .optional("priceIncrement", r.priceIncrement, json::read_f64)
      .optional("lotSize", r.lotSize, json::read_f64)
      .optional("multiplier", r.multiplier, json::read_f64)
      .optional("open", r.open, json::read_bool)
      .optional("tradingHours", r.tradingHours, json::read_string)
      .optional("additionalFields", r.additionalFields, json::read_string_map);
  return finish(std::move(in), std::move(r));
}

// All fields are doubles read by read_f64, with no lenient reader and no nested record.
template <>
ReadResult<AccountMetrics> read_record<AccountMetrics>(const nlohmann::json& value, RecordForm form) {
  AccountMetrics r;
  ObjectReader in(value, "struct AccountMetrics", form);
  // The keys match the AccountMetrics list in record_fields.hpp one for one, so a metric added
  // there also needs a line here to survive a round trip.
  in.optional("availableFunds", r.availableFunds, json::read_f64)
      .optional("openPl", r.openPl, json::read_f64)
      .optional("equity", r.equity, json::read_f64)
      .optional("initialMargin", r.initialMargin, json::read_f64)
      .optional("maintenanceMargin", r.maintenanceMargin, json::read_f64)
      .optional("netLiquidation", r.netLiquidation, json::read_f64)
      .optional("cashWithoutLoan", r.cashWithoutLoan, json::read_f64)
      .optional("stockBuyingPower", r.stockBuyingPower, json::read_f64)
      .optional("settledFunds", r.settledFunds, json::read_f64)
      .optional("dayClosedPl", r.dayClosedPl, json::read_f64)
      .optional("dayNetPl", r.dayNetPl, json::read_f64)
      .optional("dayOpenPl", r.dayOpenPl, json::read_f64);
  return finish(std::move(in), std::move(r));
}

// These give each record a plain function with one parameter, which is what the text readers below
// pass on; a caller that needs another form calls read_record itself.
ReadResult<OrderLeg> read_order_leg(const nlohmann::json& value) { return read_record<OrderLeg>(value); }
ReadResult<Order> read_order(const nlohmann::json& value) { return read_record<Order>(value); }
ReadResult<PositionKey> read_position_key(const nlohmann::json& value) { return read_record<PositionKey>(value); }
ReadResult<Position> read_position(const nlohmann::json& value) { return read_record<Position>(value); }
ReadResult<Instrument> read_instrument(const nlohmann::json& value) { return read_record<Instrument>(value); }
ReadResult<AccountMetrics> read_account_metrics(const nlohmann::json& value) {
  return read_record<AccountMetrics>(value);
}

// Since read_order fixes the default form, text cannot be read in another form through these
// functions.
ReadResult<Order> read_order_text(std::string_view text) { return json::read_text(text, read_order); }
ReadResult<Instrument> read_instrument_text(std::string_view text) { return json::read_text(text, read_instrument); }
ReadResult<Position> read_position_text(std::string_view text) { return json::read_text(text, read_position); }
ReadResult<AccountMetrics> read_account_metrics_text(std::string_view text) {
  return json::read_text(text, read_account_metrics);
}

}  // namespace orvane::core
