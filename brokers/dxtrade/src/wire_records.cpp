/*
 * Reads the server's JSON bodies into typed wire records, naming for each record its keys, their
 * readers and which of them may be missing. Small readers are nested into larger ones: a ladder
 * book reads its levels, and a level reads its exchanges. A reader declares its fields on an
 * ObjectReader and ends in finish(), which yields either the filled record or the error. No state
 * is shared between reads, and the meaning of the values is left to the callers.
 */
#include "dxtrade/wire_records.hpp"

#include <charconv>
#include <iterator>

#include "core/state/record_json.hpp"

namespace orvane::dxtrade {
namespace {

namespace json = core::json;
using json::ArrayElement;
using json::ObjectReader;
using json::RecordForm;
using JsonValue = nlohmann::json;

// Every record here may come as an object or as an array. The field calls carry no index, so in
// the array form only their order can tie elements to fields: keep that order when adding or
// moving a field.
constexpr RecordForm kForms = RecordForm::ObjectOrArray;

// Must be the last step of a reader: the field calls in the chain return no error to check, so a
// failure shows up only here. It consumes both the reader and the record. The record is a
// reference, so without the move the return would copy it.
template <class Record>
ReadResult<Record> finish(ObjectReader& in, Record& record) {
  if (auto done = std::move(in).finish(); !done) return runtime::unexpected(std::move(done).error());
  return std::move(record);
}

// Accepts whatever value is there and copies it, for ids that may be a number or a string. The
// choice of type is left to whoever uses the id.
ReadResult<JsonValue> read_any(const JsonValue& value) { return value; }

// Core's reader of text maps, into the hash map that the snapshot keeps.
ReadResult<core::UserSettingsMap> read_text_map(const JsonValue& value) {
  // Reading goes through core's map type first; its entries are then moved across, which is fine
  // because the temporary map is not used again.
  auto map = json::read_string_map(value);
  if (!map) return runtime::unexpected(std::move(map).error());
  return core::UserSettingsMap(std::make_move_iterator(map->begin()), std::make_move_iterator(map->end()));
}

// Builds the two-level map of default routes, each inner map read by the same rules as the user
// settings.
ReadResult<core::DefaultRoutesMap> read_map_of_maps(const JsonValue& value) {
  core::DefaultRoutesMap out;
  // An inner map that cannot be read hands its error back through the callback, and the partly
  // filled `out` is then dropped instead of being returned.
  auto done = json::for_each_member(value, "a map", [&](const std::string& key, const JsonValue& v) -> ReadResult<void> {
    auto inner = read_text_map(v);
    if (!inner) return runtime::unexpected(std::move(inner).error());
    out.emplace(key, std::move(*inner));
    return {};
  });
  if (!done) return runtime::unexpected(std::move(done).error());
  return out;
}

ReadResult<LadderSymbolWire> read_ladder_symbol(const JsonValue& v) {
  LadderSymbolWire r;
  ObjectReader in(v, "struct LadderSymbolWire", kForms);
  in.required("symbol", r.symbol, json::read_string).required("modelFilter", r.modelFilter, json::read_string);
  return finish(in, r);
}

ReadResult<LadderExchangeWire> read_ladder_exchange(const JsonValue& v) {
  LadderExchangeWire r;
  ObjectReader in(v, "struct LadderExchangeWire", kForms);
  in.required("exchangeCode", r.exchangeCode, json::read_string).defaulted("size", r.size, json::read_i64);
  return finish(in, r);
}

// Price and size are required, while the breakdown by exchange may be missing, so a level without
// it is still readable.
ReadResult<LadderLevelWire> read_ladder_level(const JsonValue& v) {
  LadderLevelWire r;
  ObjectReader in(v, "struct LadderLevelWire", kForms);
  in.required("price", r.price, json::read_f64)
      .required("size", r.size, json::read_i64)
      .defaulted("marketMakerTOs", r.marketMakerTOs, json::list_of(read_ladder_exchange));
  return finish(in, r);
}

// The symbol is a nested record of its own, not plain text. Either side may be missing, so a book
// with bids only can be read.
ReadResult<LadderBookWire> read_ladder_book(const JsonValue& v) {
  LadderBookWire r;
  ObjectReader in(v, "struct LadderBookWire", kForms);
  in.required("orderBookSymbol", r.orderBookSymbol, read_ladder_symbol)
      .defaulted("bids", r.bids, json::list_of(read_ladder_level))
      .defaulted("asks", r.asks, json::list_of(read_ladder_level));
  return finish(in, r);
}

// Unlike a ladder level's, the size here is read as a floating-point number. Exchange and type may
// be missing; time, price and size may not.
ReadResult<TimeAndSaleEntryWire> read_time_and_sale_entry(const JsonValue& v) {
  TimeAndSaleEntryWire r;
  ObjectReader in(v, "struct TimeAndSaleEntryWire", kForms);
  in.required("time", r.time, json::read_i64)
      .optional("exchangeCode", r.exchangeCode, json::read_string)
      .required("price", r.price, json::read_f64)
      .required("size", r.size, json::read_f64)
      .optional("type", r.type, json::read_string);
  return finish(in, r);
}

ReadResult<TimeAndSaleSymbolWire> read_time_and_sale_symbol(const JsonValue& v) {
  TimeAndSaleSymbolWire r;
  ObjectReader in(v, "struct TimeAndSaleSymbolWire", kForms);
  in.required("symbol", r.symbol, json::read_string)
      .defaulted("list", r.list, json::list_of(read_time_and_sale_entry));
  return finish(in, r);
}

// No field is required, not even the symbol, so a partial quote reads without error and users must
// test each field before using it.
ReadResult<QuoteWire> read_quote(const JsonValue& v) {
  QuoteWire r;
  ObjectReader in(v, "struct QuoteWire", kForms);
  in.optional("symbol", r.symbol, json::read_string)
      .optional("bid", r.bid, json::read_f64)
      .optional("ask", r.ask, json::read_f64)
      .optional("markPrice", r.markPrice, json::read_f64)
      .optional("date", r.date, json::read_i64);
  return finish(in, r);
}

ReadResult<TradeWire> read_trade(const JsonValue& v) {
  TradeWire r;
  ObjectReader in(v, "struct TradeWire", kForms);
  in.optional("symbol", r.symbol, json::read_string)
      .optional("last", r.last, json::read_f64)
      .optional("volume", r.volume, json::read_i64)
      .optional("quantity", r.quantity, json::read_i64)
      .optional("time", r.time, json::read_i64)
      .optional("lastDirection", r.lastDirection, json::read_i64);
  return finish(in, r);
}

// The five day prices go through read_nan_tolerant_number, since they may arrive as text or as
// NaN; the two counts use the plain integer reader.
ReadResult<SummaryWire> read_summary(const JsonValue& v) {
  SummaryWire r;
  ObjectReader in(v, "struct SummaryWire", kForms);
  in.optional("symbol", r.symbol, json::read_string)
      .optional("dayHigh", r.dayHigh, read_nan_tolerant_number)
      .optional("dayLow", r.dayLow, read_nan_tolerant_number)
      .optional("dayOpen", r.dayOpen, read_nan_tolerant_number)
      .optional("dayClosePrice", r.dayClosePrice, read_nan_tolerant_number)
      .optional("prevDayClose", r.prevDayClose, read_nan_tolerant_number)
      .optional("openInterest", r.openInterest, json::read_i64)
      .optional("quantity", r.quantity, json::read_i64);
  return finish(in, r);
}

// Only the id is required, and it is kept as raw JSON, so comparing or printing it must allow for
// both numbers and strings.
ReadResult<DxTradeAccount> read_account(const JsonValue& v) {
  DxTradeAccount r;
  ObjectReader in(v, "struct DxTradeAccount", kForms);
  in.required("id", r.id, read_any)
      .optional("accountCode", r.accountCode, json::read_string)
      .optional("paperMoney", r.paperMoney, json::read_bool)
      .optional("cashType", r.cashType, json::read_string)
      .optional("tradeAssetTypes", r.tradeAssetTypes, json::list_of(json::read_string))
      .optional("currency", r.currency, json::read_string);
  return finish(in, r);
}

// Only orderId is required. The zero defaults have a meaning later on: from_order takes an
// offerQuantity of 0 as no offer, and an expiresIn or createdTime of 0 as not sent.
ReadResult<ShortLocateOrderWire> read_short_locate_order(const JsonValue& v) {
  ShortLocateOrderWire r;
  ObjectReader in(v, "struct ShortLocateOrderWire", kForms);
  in.required("orderId", r.orderId, json::read_i64)
      .defaulted("accountId", r.accountId, json::read_string)
      .defaulted("accountCode", r.accountCode, json::read_string)
      .defaulted("createdTime", r.createdTime, json::read_i64)
      .defaulted("state", r.state, json::read_string)
      .defaulted("symbol", r.symbol, json::read_string)
      .defaulted("requestedQuantity", r.requestedQuantity, json::read_i64)
      .defaulted("offerQuantity", r.offerQuantity, json::read_i64)
      .defaulted("filledQuantity", r.filledQuantity, json::read_i64)
      .defaulted("offerPrice", r.offerPrice, json::read_f64)
      .defaulted("fillPrice", r.fillPrice, json::read_f64)
      .defaulted("totalPrice", r.totalPrice, json::read_f64)
      .defaulted("provider", r.provider, json::read_string)
      .defaulted("expiresIn", r.expiresIn, json::read_i64)
      .optional("rejectReason", r.rejectReason, json::read_string);
  return finish(in, r);
}

// The id stays raw JSON here; to_symbol_match turns it into text. The other fields are optional
// and pass on as they came.
ReadResult<DxTradeSuggest> read_suggest(const JsonValue& v) {
  DxTradeSuggest r;
  ObjectReader in(v, "struct DxTradeSuggest", kForms);
  in.optional("id", r.id, read_any)
      .optional("name", r.name, json::read_string)
      .optional("description", r.description, json::read_string)
      .optional("type", r.type, json::read_string)
      .optional("exchange", r.exchange, json::read_string)
      .optional("tickSize", r.tickSize, json::read_f64);
  return finish(in, r);
}

ReadResult<MultiAssetSuggestResponse> read_suggest_response(const JsonValue& v) {
  MultiAssetSuggestResponse r;
  ObjectReader in(v, "struct MultiAssetSuggestResponse", kForms);
  in.defaulted("suggests", r.suggests, json::list_of(read_suggest));
  return finish(in, r);
}

// The answer wraps its list in a member called "root", hence root->root.suggests in
// search_symbols. Both levels are defaulted, so an answer without them means no matches and not an
// error.
ReadResult<MultiAssetRoot> read_multi_asset_root_value(const JsonValue& v) {
  MultiAssetRoot r;
  ObjectReader in(v, "struct MultiAssetRoot", kForms);
  in.defaulted("root", r.root, read_suggest_response);
  return finish(in, r);
}

// Core knows the fields of this record; the wrapper only fixes the accepted forms, giving the
// one-argument shape that a field reader needs.
ReadResult<core::AccountMetrics> read_metrics(const JsonValue& v) {
  return core::read_record<core::AccountMetrics>(v, kForms);
}

}  // namespace

// Reads a price that may be a number, a numeric string, null or NaN. Null, "NaN" and "nan" succeed
// with an empty optional, so "no value" stays distinct from an error, which is kept for other
// types and unreadable text.
ReadResult<std::optional<double>> read_nan_tolerant_number(const JsonValue& value) {
  if (value.is_null()) return std::optional<double>();
  if (value.is_number()) return std::optional<double>(value.get<double>());
  if (!value.is_string()) return runtime::unexpected(json::invalid_type(value, "a float or the string \"NaN\""));
  std::string_view text = value.get_ref<const std::string&>();
  if (text == "NaN" || text == "nan") return std::optional<double>();
  // from_chars takes no leading "+"; a decimal literal may have one.
  if (text.size() > 1 && text.front() == '+' && text[1] != '-') text.remove_prefix(1);
  double parsed = 0;
  // Parsing ignores the locale and skips no leading blanks, so " 5" is refused. "+5" arrives here
  // as "5", while "+-5" keeps its plus and fails.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  // The whole text must be used up: "12.5abc" stops after 12.5 and is refused. This test comes
  // before the range test, so "1e999x" is an invalid literal while "1e999" goes on to be out of
  // range.
  if (text.empty() || error == std::errc::invalid_argument || end != text.data() + text.size()) {
    return runtime::unexpected(core::json::ReadError{"invalid float literal"});
  }
  // Beyond the range of a double: refused, as the JSON reader refuses such a number written bare.
  if (error == std::errc::result_out_of_range) {
    return runtime::unexpected(core::json::ReadError{"number out of range"});
  }
  return std::optional<double>(parsed);
}

ReadResult<AccountsBody> read_accounts_body(const JsonValue& body) {
  AccountsBody r;
  ObjectReader in(body, "struct AccountsBody", kForms);
  // The only optional field in these readers marked ArrayElement::Needed, so its treatment in the
  // array form differs from that of the others.
  in.optional("currentAccount", r.currentAccount, read_account, ArrayElement::Needed)
      .defaulted("availableAccounts", r.availableAccounts, json::list_of(read_account));
  return finish(in, r);
}

ReadResult<AccountMetricsBody> read_account_metrics_body(const JsonValue& body) {
  AccountMetricsBody r;
  ObjectReader in(body, "struct AccountMetricsBody", kForms);
  in.optional("allMetrics", r.allMetrics, read_metrics);
  return finish(in, r);
}

ReadResult<UserSettingsBody> read_user_settings_body(const JsonValue& body) {
  UserSettingsBody r;
  ObjectReader in(body, "struct UserSettingsBody", kForms);
  in.required("settings", r.settings, read_text_map);
  return finish(in, r);
}

ReadResult<DefaultRoutesBody> read_default_routes_body(const JsonValue& body) {
  DefaultRoutesBody r;
  ObjectReader in(body, "struct DefaultRoutesBody", kForms);
  in.required("defaultRoutes", r.defaultRoutes, read_map_of_maps);
  return finish(in, r);
}

ReadResult<ShortLocateDestinationsBody> read_short_locate_destinations_body(const JsonValue& body) {
  ShortLocateDestinationsBody r;
  ObjectReader in(body, "struct ShortLocateDestinationsBody", kForms);
  in.defaulted("destinationCodes", r.destinationCodes, json::list_of(json::read_string));
  return finish(in, r);
}

// Every field is optional because updates name the same thing in different ways: quantity or
// requestedQuantity, rate or ratePerShare, expiresAt as text or expirationTime as a number.
// Choosing between them, and refusing an update without any id, is the job of
// decode_short_locate_update.
ReadResult<ShortLocateUpdateBody> read_short_locate_update_body(const JsonValue& body) {
  ShortLocateUpdateBody r;
  ObjectReader in(body, "struct ShortLocateUpdateBody", kForms);
  in.optional("id", r.id, json::read_string)
      .optional("requestId", r.requestId, json::read_string)
      .optional("symbol", r.symbol, json::read_string)
      .optional("requestedQuantity", r.requestedQuantity, json::read_i64)
      .optional("quantity", r.quantity, json::read_i64)
      .optional("destination", r.destination, json::read_string)
      .optional("status", r.status, json::read_string)
      .optional("availableQuantity", r.availableQuantity, json::read_i64)
      .optional("rate", r.rate, json::read_f64)
      .optional("ratePerShare", r.ratePerShare, json::read_f64)
      .optional("totalCost", r.totalCost, json::read_f64)
      .optional("expiresAt", r.expiresAt, json::read_string)
      .optional("expirationTime", r.expirationTime, json::read_i64)
      .optional("createdTime", r.createdTime, json::read_i64)
      .optional("message", r.message, json::read_string);
  return finish(in, r);
}

// list_of turns a reader of one element into a reader of a list, which is then called on the body
// at once. The list readers below work the same way.
ReadResult<std::vector<QuoteWire>> read_quote_list(const JsonValue& body) { return json::list_of(read_quote)(body); }
ReadResult<std::vector<TradeWire>> read_trade_list(const JsonValue& body) { return json::list_of(read_trade)(body); }
ReadResult<std::vector<SummaryWire>> read_summary_list(const JsonValue& body) {
  return json::list_of(read_summary)(body);
}
ReadResult<std::vector<LadderBookWire>> read_ladder_list(const JsonValue& body) {
  return json::list_of(read_ladder_book)(body);
}
ReadResult<std::vector<TimeAndSaleSymbolWire>> read_time_and_sale_list(const JsonValue& body) {
  return json::list_of(read_time_and_sale_symbol)(body);
}
ReadResult<std::vector<ShortLocateOrderWire>> read_short_locate_order_list(const JsonValue& body) {
  return json::list_of(read_short_locate_order)(body);
}

// Takes raw text, unlike the other body readers, because search_symbols passes the HTTP answer as
// it came. Malformed JSON therefore comes back as a ReadError too.
ReadResult<MultiAssetRoot> read_multi_asset_root(std::string_view text) {
  return json::read_text(text, read_multi_asset_root_value);
}

}  // namespace orvane::dxtrade
