#pragma once
// The two JSON forms of the broker-neutral records, and the readers of the six records that arrive as JSON.
//
// Text form (append_json / to_json_text): compact, keys in declaration order, every field written (absent
// ones as null), whole floats as 100.0, non-finite floats as null, non-ASCII unescaped. This is what the
// front end's events carry and what the order log stores.
// Value form (to_json_value): a nlohmann::json with the same keys and values, keys in ascending byte order;
// command answers are built from it.
// Order's read-only fields (instruments, createdTime, modifiedTime, lastFillTime) appear in neither form.
//
// Readers: no key is required, null means absent, unknown keys are skipped, a wrong JSON type fails the
// whole record (and the list around it), except the lenient fields: orderId, orderChainId, Instrument.id and
// PositionKey.instrumentId take any value as text; the number fields of Order and OrderLeg take any number
// and leave anything else absent. Reading from text also fails on a key repeated in a record or map (not in
// a value it skips or keeps, such as an order's instruments).
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/json/strict_reader.hpp"
#include "core/state/records.hpp"

namespace orvane::core {

void append_json(std::string& out, const Account& record);
void append_json(std::string& out, const AccountMetrics& record);
void append_json(std::string& out, const OrderLeg& record);
void append_json(std::string& out, const Order& record);
void append_json(std::string& out, const PositionKey& record);
void append_json(std::string& out, const Position& record);
void append_json(std::string& out, const Instrument& record);
void append_json(std::string& out, const PriceQuote& record);
void append_json(std::string& out, const ShortLocateQuote& record);
void append_json(std::string& out, const ShortLocateRequest& record);

template <class Record>
std::string to_json_text(const Record& record) {
  std::string out;
  append_json(out, record);
  return out;
}

nlohmann::json to_json_value(const Account& record);
nlohmann::json to_json_value(const AccountMetrics& record);
nlohmann::json to_json_value(const OrderLeg& record);
nlohmann::json to_json_value(const Order& record);
nlohmann::json to_json_value(const PositionKey& record);
nlohmann::json to_json_value(const Position& record);
nlohmann::json to_json_value(const Instrument& record);
nlohmann::json to_json_value(const PriceQuote& record);
nlohmann::json to_json_value(const ShortLocateQuote& record);
nlohmann::json to_json_value(const ShortLocateRequest& record);

// From an already parsed value, in either form: a record of DXtrade's push channel may also come as a JSON
// array of its values in field order (the four read-only fields of Order included: 28 values at most), its
// nested records likewise. Defined for the six records below.
template <class Record>
json::ReadResult<Record> read_record(const nlohmann::json& value, json::RecordForm form = json::RecordForm::Object);
template <> json::ReadResult<Order> read_record<Order>(const nlohmann::json&, json::RecordForm);
template <> json::ReadResult<OrderLeg> read_record<OrderLeg>(const nlohmann::json&, json::RecordForm);
template <> json::ReadResult<Position> read_record<Position>(const nlohmann::json&, json::RecordForm);
template <> json::ReadResult<PositionKey> read_record<PositionKey>(const nlohmann::json&, json::RecordForm);
template <> json::ReadResult<Instrument> read_record<Instrument>(const nlohmann::json&, json::RecordForm);
template <> json::ReadResult<AccountMetrics> read_record<AccountMetrics>(const nlohmann::json&, json::RecordForm);

// From an already parsed value, objects only.
json::ReadResult<Order> read_order(const nlohmann::json& value);
json::ReadResult<OrderLeg> read_order_leg(const nlohmann::json& value);
json::ReadResult<Position> read_position(const nlohmann::json& value);
json::ReadResult<PositionKey> read_position_key(const nlohmann::json& value);
json::ReadResult<Instrument> read_instrument(const nlohmann::json& value);
json::ReadResult<AccountMetrics> read_account_metrics(const nlohmann::json& value);

// From JSON text (the order log's stored text, the DXtrade instrument-information answer).
json::ReadResult<Order> read_order_text(std::string_view text);
json::ReadResult<Instrument> read_instrument_text(std::string_view text);
json::ReadResult<Position> read_position_text(std::string_view text);
json::ReadResult<AccountMetrics> read_account_metrics_text(std::string_view text);

}  // namespace orvane::core
