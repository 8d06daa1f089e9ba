/*
 * Pins down how records turn into JSON and back. Writing has two forms: to_json_text gives text in
 * declaration order, to_json_value gives an nlohmann value with sorted keys, and their content
 * must agree. Reading applies a rule per field: lenient fields convert or drop input of another
 * type, while strict ones fail the whole record with a message naming what was found and what was
 * expected. Four order fields are read but never written, so a round trip loses them.
 */
#include "core/state/record_json.hpp"

#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "record_samples.hpp"

namespace orvane::core {
namespace {

using nlohmann::json;

// Absent fields are written as null rather than left out, so a reader of the text finds the same
// 24 keys whatever the order holds.
TEST(RecordText, EmptyOrderWritesItsTwentyFourKeysAsNull) {
  EXPECT_EQ(to_json_text(Order{}),
            R"({"account":null,"orderId":null,"orderCode":null,"version":null,"clientOrderId":null,)"
            R"("actionCode":null,"legCount":null,"type":null,"instrument":null,"status":null,"finalStatus":null,)"
            R"("side":null,"tif":null,"legs":null,"issueTime":null,"transactionTime":null,"orderChainId":null,)"
            R"("quantity":null,"limitPrice":null,"averagePrice":null,"filledQuantity":null,)"
            R"("remainingQuantity":null,"rejectReason":null,"timeInForce":null})");
}

TEST(RecordText, WritesEveryRecordInDeclarationOrder) {
  Order o = samples::order("7", "AAPL");
  // This field and the three times below are filled in on purpose. The expected text does not have
  // them, which shows that they are left out even when they hold values.
  o.instruments = core::json::JsonValue::from(json::parse(R"({"AAPL":1})"));
  o.createdTime = 1;
  o.modifiedTime = 2;
  o.lastFillTime = 3;
  const struct {
    std::string text;
    // The expected texts also fix the number style: a floating-point field keeps its ".0", as in
    // "quantity":100.0, while an integer field such as "version":3 has none. Nested records, lists
    // and free-form JSON values are written in place.
    const char* golden;
  } cases[] = {
      {to_json_text(o),
       R"({"account":"A1","orderId":"7","orderCode":"C-7","version":3,"clientOrderId":"client-7",)"
       R"("actionCode":"NEW","legCount":1,"type":"LIMIT","instrument":"AAPL","status":"WORKING",)"
       R"("finalStatus":false,"side":"BUY","tif":"DAY","legs":[{"instrument":"AAPL","positionEffect":"OPENING",)"
       R"("price":10.5,"legRatio":1.0,"quantity":100.0,"filledQuantity":40.0,"remainingQuantity":60.0,)"
       R"("averagePrice":10.25}],"issueTime":"2024-01-02T14:30:00Z","transactionTime":"2024-01-02T14:31:00Z",)"
       R"("orderChainId":"chain-7","quantity":100.0,"limitPrice":10.5,"averagePrice":10.25,)"
       R"("filledQuantity":40.0,"remainingQuantity":60.0,"rejectReason":"none","timeInForce":"DAY"})"},
      {to_json_text(samples::account("A1")),
       R"({"id":"A1","accountCode":"CODE-1","paperMoney":true,"cashType":"MARGIN",)"
       R"("tradeAssetTypes":["STOCK","ETF"],"currency":"USD"})"},
      {to_json_text(Account{"A2"}),
       R"({"id":"A2","accountCode":null,"paperMoney":null,"cashType":null,"tradeAssetTypes":null,"currency":null})"},
      {to_json_text(samples::position("MSFT")),
       R"({"uid":"uid-MSFT","accountId":"A1","positionKey":{"instrumentId":"77","positionCode":"PC-MSFT"},)"
       R"("quantity":-200.0,"cost":2000.5,"costBasis":10.0025,"openCost":2000.5,"marginRate":0.25,)"
       R"("time":1700000000000,"modifiedTime":1700000001000,"userLogin":"trader",)"
       R"("takeProfit":{"enabled":true,"price":12.5},"stopLoss":[1,"x",null],"symbol":"MSFT"})"},
      {to_json_text(samples::instrument("IBM")),
       R"({"id":"42","symbol":"IBM","description":"IBM Inc.","type":"STOCK","subtype":"COMMON","currency":"USD",)"
       R"("currencyPrecision":2,"precision":4,"pipsSize":0.0001,"quantityIncrement":1.0,"quantityPrecision":0,)"
       R"("priceIncrement":0.01,"lotSize":100.0,"multiplier":1.0,"open":true,"tradingHours":"09:30-16:00",)"
       R"("additionalFields":{"EASY_TO_BORROW":"true","SECTOR":"Tech"}})"},
      {to_json_text(samples::metrics(5000)),
       R"({"availableFunds":1000.5,"openPl":-12.25,"equity":5000.0,"initialMargin":100.0,)"
       R"("maintenanceMargin":50.0,"netLiquidation":5000.0,"cashWithoutLoan":900.0,"stockBuyingPower":4000.0,)"
       R"("settledFunds":800.0,"dayClosedPl":1.5,"dayNetPl":2.5,"dayOpenPl":-3.5})"},
      {to_json_text(samples::quote("SPY")),
       R"({"symbol":"SPY","bid":10.0,"ask":10.02,"last":10.01,"timestamp":1700000000123,"volume":150000})"},
      {to_json_text(samples::locate("L1")),
       R"({"id":"L1","symbol":"GME","requestedQuantity":500,"destination":"LOCATE-A","status":"QUOTED",)"
       R"("quote":{"availableQuantity":400,"ratePerShare":0.05,"totalCost":20.0,)"
       R"("expiresAt":"2024-01-02T14:35:00Z"},"createdAt":"2024-01-02T14:30:00Z"})"},
      {to_json_text(samples::locate("L2", false)),
       R"({"id":"L2","symbol":"GME","requestedQuantity":500,"destination":"LOCATE-A","status":"QUOTED",)"
       R"("quote":null,"createdAt":"2024-01-02T14:30:00Z"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.golden);
}

TEST(RecordText, WritesEachLocateStatusAsItsName) {
  const std::pair<ShortLocateStatus, const char*> cases[] = {
      {ShortLocateStatus::Pending, "PENDING"},   {ShortLocateStatus::Quoted, "QUOTED"},
      {ShortLocateStatus::Accepted, "ACCEPTED"}, {ShortLocateStatus::Declined, "DECLINED"},
      {ShortLocateStatus::Expired, "EXPIRED"},   {ShortLocateStatus::Failed, "FAILED"},
  };
  for (const auto& [status, name] : cases) {
    // The locate is made without a quote, as the status is the one field under test.
    auto r = samples::locate("x", false);
    r.status = status;
    // The text and value forms are checked separately, so a status name changed in one of them but
    // not in the other is caught.
    EXPECT_EQ(json::parse(to_json_text(r))["status"], name);
    EXPECT_EQ(to_json_value(r)["status"], name);
  }
}

// The two forms differ in key order only; a value-form answer dumped later carries the same content.
TEST(RecordForms, TextAndValueCarryIdenticalKeysAndValues) {
  // An order full of values JSON cannot carry directly: a NaN, an infinity, a stray FF byte and a
  // three-byte sequence cut off after two bytes. rejectReason is valid UTF-8 but has quotes and a
  // newline to escape.
  Order weird = samples::order("9", "BRK.B");
  weird.quantity = std::numeric_limits<double>::quiet_NaN();
  weird.limitPrice = std::numeric_limits<double>::infinity();
  weird.status = "bad \xFF utf8 \xE2\x80";
  weird.rejectReason = "caf\xC3\xA9 \"quoted\"\n";
  Instrument odd_map = samples::instrument("X");
  // Invalid bytes in the key as well as in the value, since both are written as JSON strings and
  // both need repair.
  odd_map.additionalFields->emplace("k\xC0", "v\xFF");

  const std::pair<std::string, json> cases[] = {
      {to_json_text(Order{}), to_json_value(Order{})},
      {to_json_text(weird), to_json_value(weird)},
      {to_json_text(samples::account("A")), to_json_value(samples::account("A"))},
      {to_json_text(samples::metrics(1)), to_json_value(samples::metrics(1))},
      {to_json_text(samples::position("P")), to_json_value(samples::position("P"))},
      {to_json_text(odd_map), to_json_value(odd_map)},
      {to_json_text(samples::quote("Q")), to_json_value(samples::quote("Q"))},
      {to_json_text(samples::locate("L")), to_json_value(samples::locate("L"))},
  };
  for (const auto& [text, value] : cases) {
    // nlohmann objects compare by content, so the text's declaration order does not matter once it
    // is parsed.
    EXPECT_EQ(json::parse(text), value) << text;
    // Both dump without throwing, invalid UTF-8 having been repaired on the way in.
    EXPECT_EQ(value.dump(), json::parse(text).dump());
  }
  // The loop only shows that the two forms agree. These checks fix what they agree on: NaN becomes
  // null, and bad bytes become replacement characters.
  EXPECT_TRUE(to_json_value(weird)["quantity"].is_null());
  // Two replacements for three bad bytes: FF gets one, and the cut-off pair E2 80 gets a single
  // one for the whole sequence.
  EXPECT_EQ(to_json_value(weird)["status"], "bad \xEF\xBF\xBD utf8 \xEF\xBF\xBD");
  // In the value form an Order's keys come alphabetically.
  EXPECT_EQ(to_json_value(Order{}).begin().key(), "account");
  // "account" sorts before "actionCode" because c comes before t. In the text form the second key
  // is orderId instead.
  EXPECT_EQ(std::next(to_json_value(Order{}).begin()).key(), "actionCode");
}

TEST(RecordText, NeverWritesTheReadOnlyOrderFields) {
  auto read = read_order_text(R"({"instruments":{"AAPL":{}},"createdTime":1,"modifiedTime":2,"lastFillTime":3})");
  ASSERT_TRUE(read) << read.error().message;
  // Shows that the four fields really were read. Without this, their absence from the output below
  // would prove nothing.
  EXPECT_TRUE(read->instruments && read->createdTime && read->modifiedTime && read->lastFillTime);
  const std::string text = to_json_text(*read);
  // The search is for the bare name anywhere in the text. The key "instrument", which is written,
  // does not match "instruments".
  for (const char* key : {"instruments", "createdTime", "modifiedTime", "lastFillTime"}) {
    EXPECT_EQ(text.find(key), std::string::npos) << key;
    EXPECT_FALSE(to_json_value(*read).contains(key)) << key;
  }
}

// Picks the reader that read_field uses for a row.
enum class Reads { Order, Leg, Position, Instrument };

// The field `key` of the record read from `text`, as the value form writes it, or "error: …".
std::string read_field(Reads what, const char* key, const char* text) {
  // Generic, as each reader returns its own result type. The field is dumped as JSON, so a text
  // keeps its quotes and an absent field gives null. Indexing an nlohmann object with an unknown
  // key also gives null, so a misspelt key in a row would look like an absent field.
  auto written = [&](auto result) -> std::string {
    if (!result) return "error: " + result.error().message;
    return to_json_value(*result)[key].dump();
  };
  switch (what) {
    case Reads::Order: return written(read_order_text(text));
    // A leg is read as part of an order, so the row's text must be a whole order with at least one
    // leg. Otherwise value() or at(0) throws instead of giving an "error: " string.
    case Reads::Leg: {
      auto order = read_order_text(text);
      if (!order) return "error: " + order.error().message;
      return to_json_value(order->legs.value().at(0))[key].dump();
    }
    // The position is parsed by nlohmann first. Malformed text would throw here, and repeated keys
    // would already be merged, so rows about those cases use the order and instrument text
    // readers.
    case Reads::Position: return written(read_position(json::parse(text)));
    case Reads::Instrument: return written(read_instrument_text(text));
  }
  // Each enumerator returns above; this gives the function a result if the switch matches none of
  // them.
  return {};
}

// One row per reading rule that matters: what a field accepts, what it turns into, what fails the record.
TEST(RecordRead, AppliesEachFieldsRule) {
  // Lenient ids turn other types into text: 9.5 becomes "9.5", and an object becomes its compact
  // dump with sorted keys. Lenient numbers accept JSON numbers and drop the rest, so the text
  // "100" gives null, not 100. Strict fields report an error and the whole record fails with them.
  const struct {
    const char* what;
    Reads reads;
    const char* key;
    // Repeated keys fail a record when they are its own fields, a leg's fields or entries of
    // additionalFields. Inside an unknown value or inside instruments they are let through, and
    // the rest of the order is still read.
    const char* text;
    // Compared as a whole, error wording included. An i32 ends at 2147483647, so 3000000000 is an
    // "invalid value", whereas 2.5 is an "invalid type". The malformed row's text has 6
    // characters, so its input ends at column 7.
    const char* expected;
  } cases[] = {
      {"lenient id from integer", Reads::Order, "orderId", R"({"orderId":12345})", R"("12345")"},
      {"lenient id from float", Reads::Order, "orderChainId", R"({"orderChainId":9.5})", R"("9.5")"},
      {"lenient id from bool", Reads::Order, "orderId", R"({"orderId":true})", R"("true")"},
      {"lenient id from object", Reads::Order, "orderId", R"({"orderId":{"b":1,"a":2}})",
       R"("{\"a\":2,\"b\":1}")"},
      {"null is absent", Reads::Order, "orderId", R"({"orderId":null})", "null"},
      {"lenient number from digits text", Reads::Order, "quantity", R"({"quantity":"100"})", "null"},
      {"lenient number from integer", Reads::Order, "quantity", R"({"quantity":100})", "100.0"},
      {"lenient number from bool", Reads::Order, "quantity", R"({"quantity":false})", "null"},
      {"lenient number from array", Reads::Order, "limitPrice", R"({"limitPrice":[1]})", "null"},
      {"leg number from text", Reads::Leg, "price", R"({"legs":[{"price":"10"}]})", "null"},
      {"leg number from bool", Reads::Leg, "averagePrice", R"({"legs":[{"averagePrice":true}]})", "null"},
      {"leg number from integer", Reads::Leg, "remainingQuantity", R"({"legs":[{"remainingQuantity":5}]})", "5.0"},
      {"strict integer", Reads::Order, "version", R"({"version":3})", "3"},
      {"integer written as float", Reads::Order, "version", R"({"version":3.0})",
       "error: invalid type: floating point `3.0`, expected i64"},
      {"integer as text", Reads::Order, "version", R"({"version":"3"})",
       R"(error: invalid type: string "3", expected i64)"},
      {"strict text", Reads::Order, "status", R"({"status":1})",
       "error: invalid type: integer `1`, expected a string"},
      {"strict boolean", Reads::Order, "finalStatus", R"({"finalStatus":"true"})",
       R"(error: invalid type: string "true", expected a boolean)"},
      {"legs not a list", Reads::Order, "legs", R"({"legs":{}})", "error: invalid type: map, expected a sequence"},
      {"bad leg fails the order", Reads::Order, "legs", R"({"legs":[{"instrument":3}]})",
       "error: invalid type: integer `3`, expected a string"},
      {"leg not an object", Reads::Order, "legs", R"({"legs":[1]})",
       "error: invalid type: integer `1`, expected struct OrderLeg"},
      {"unknown keys skipped", Reads::Order, "side", R"({"Side":1,"side":"SELL","extra":{"side":2}})", R"("SELL")"},
      {"keys are case-sensitive", Reads::Order, "side", R"({"SIDE":"SELL"})", "null"},
      {"repeated key", Reads::Order, "side", R"({"side":"BUY","side":"SELL"})", "error: duplicate field `side`"},
      {"repeated key in a leg", Reads::Order, "legs", R"({"legs":[{"price":1,"price":2}]})",
       "error: duplicate field `price`"},
      {"repeated key in an unknown value", Reads::Order, "side", R"({"side":"BUY","x":{"a":1,"a":2}})",
       R"("BUY")"},
      {"repeated key in instruments", Reads::Order, "side", R"({"instruments":{"A":1,"A":2},"side":"BUY"})",
       R"("BUY")"},
      {"repeated key in additionalFields", Reads::Instrument, "additionalFields",
       R"({"additionalFields":{"a":"1","a":"2"}})", "error: duplicate field `a`"},
      {"not an object", Reads::Order, "side", R"([])", "error: invalid type: sequence, expected struct Order"},
      {"position float is strict", Reads::Position, "quantity", R"({"quantity":"5"})",
       R"(error: invalid type: string "5", expected f64)"},
      {"position float from integer", Reads::Position, "quantity", R"({"quantity":5})", "5.0"},
      {"position json value kept", Reads::Position, "takeProfit", R"({"takeProfit":{"z":[1.5],"a":"x"}})",
       R"({"a":"x","z":[1.5]})"},
      {"position key lenient id", Reads::Position, "positionKey", R"({"positionKey":{"instrumentId":123}})",
       R"({"instrumentId":"123","positionCode":null})"},
      {"position key not an object", Reads::Position, "positionKey", R"({"positionKey":"k"})",
       R"(error: invalid type: string "k", expected struct PositionKey)"},
      {"i32 in range", Reads::Instrument, "precision", R"({"precision":2})", "2"},
      {"i32 with fraction", Reads::Instrument, "precision", R"({"precision":2.5})",
       "error: invalid type: floating point `2.5`, expected i32"},
      {"i32 out of range", Reads::Instrument, "precision", R"({"precision":3000000000})",
       "error: invalid value: integer `3000000000`, expected i32"},
      {"instrument lenient id", Reads::Instrument, "id", R"({"id":42})", R"("42")"},
      {"map of texts", Reads::Instrument, "additionalFields", R"({"additionalFields":{"b":"2","a":"1"}})",
       R"({"a":"1","b":"2"})"},
      {"map with a number", Reads::Instrument, "additionalFields", R"({"additionalFields":{"a":1}})",
       "error: invalid type: integer `1`, expected a string"},
      {"map null", Reads::Instrument, "additionalFields", R"({"additionalFields":null})", "null"},
      {"malformed text", Reads::Instrument, "id", R"({"id":)",
       "error: parse error at line 1, column 7: syntax error while parsing value - unexpected end of input; "
       "expected '[', '{', or a literal"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_field(c.reads, c.key, c.text), c.expected) << c.what;
}

TEST(RecordRead, MetricsAreStrictFloats) {
  // A strict float still accepts an integer, so 5 reads as 5.0. Null reads as absent, and the
  // unknown key "other" is skipped although its value is a text.
  auto ok = read_account_metrics(json::parse(R"({"equity":5,"openPl":-1.5,"dayNetPl":null,"other":"x"})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->equity, 5.0);
  EXPECT_EQ(ok->openPl, -1.5);
  EXPECT_FALSE(ok->dayNetPl);
  // A number in quotes fails all the metrics, unlike an order's quantity, which would just be
  // dropped.
  auto bad = read_account_metrics(json::parse(R"({"equity":"5"})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, R"(invalid type: string "5", expected f64)");
  // A value that is no object at all is reported with the record's name as the expected type.
  EXPECT_EQ(read_account_metrics(json::parse("7")).error().message,
            "invalid type: integer `7`, expected struct AccountMetrics");
}

// Written records must read back equal, which catches a key spelt differently by writer and
// reader. The order goes through both forms; it must not carry createdTime or the other unwritten
// fields, as those are lost on the way.
TEST(RecordRead, ReadsBackWhatItWrote) {
  const Order order = samples::order("1", "AAPL");
  EXPECT_EQ(read_order_text(to_json_text(order)).value(), order);
  EXPECT_EQ(read_order(to_json_value(order)).value(), order);
  const Position position = samples::position("MSFT");
  EXPECT_EQ(read_position_text(to_json_text(position)).value(), position);
  const Instrument instrument = samples::instrument("IBM");
  EXPECT_EQ(read_instrument_text(to_json_text(instrument)).value(), instrument);
  const AccountMetrics metrics = samples::metrics(3);
  EXPECT_EQ(read_account_metrics_text(to_json_text(metrics)).value(), metrics);
  // An empty order is written as 24 nulls, and each null must read back as absent rather than as
  // zero or an empty text.
  EXPECT_EQ(read_order_text(to_json_text(Order{})).value(), Order{});
}

TEST(RecordRead, AListFailsWithItsFirstBadRecord) {
  // list_of turns a reader of one record into a reader of a list. The second record's version is a
  // text, so the whole list fails with that record's error, and the good first and third are not
  // returned. core::json is spelt out because plain json means nlohmann's type here.
  auto list = core::json::list_of(read_order)(json::parse(R"([{"orderId":"1"},{"version":"x"},{"orderId":"3"}])"));
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message, R"(invalid type: string "x", expected i64)");
  auto good = core::json::list_of(read_position)(json::parse(R"([{"symbol":"A"},{"symbol":"B"}])"));
  ASSERT_TRUE(good);
  // Stops the test on a wrong size, because the next line indexes the second record. That record's
  // symbol shows the list kept its order.
  ASSERT_EQ(good->size(), 2u);
  EXPECT_EQ((*good)[1].symbol, "B");
}

}  // namespace
}  // namespace orvane::core
