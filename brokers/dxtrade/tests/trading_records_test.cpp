/*
 * Turns small JSON bodies into order and position records and compares the outcome as one line of
 * text, so that a table row shows input and result side by side. Orders take two steps:
 * read_order_list reads the body, then fill_missing_order_fields derives in place what the body
 * left out. Positions are only read. A failed read is rendered as its error message, and no field
 * is looked at after it.
 */
#include "dxtrade/trading_records.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/state/record_json.hpp"

namespace orvane::dxtrade {
namespace {

using nlohmann::json;

// The quotes keep an empty text apart from a missing one: '' against a bare dash. Rows such as the
// out-of-calendar issue time depend on that difference.
std::string opt(const std::optional<std::string>& v) { return v ? "'" + *v + "'" : "-"; }
// Whole numbers print without a fraction, so -5 stays -5, and negative zero keeps its sign as -0.
std::string opt(const std::optional<double>& v) { return v ? fmt::format("{}", *v) : "-"; }

// One order read from a one-element ORDERS body and completed with the message's account text.
std::string completed(const char* order, std::string_view account = "") {
  // Wraps the order in brackets because the reader takes a list. This also guarantees that at(0)
  // below has an element once the read succeeded.
  auto orders = read_order_list(json::parse(std::string("[") + order + "]"));
  if (!orders) return "error: " + orders.error().message;
  // Has to run after the read and before the printing: side, instrument, tif, the account and both
  // times may come from here. Each is set only where the order brought none of its own.
  fill_missing_order_fields(*orders, account);
  const core::Order& o = orders->at(0);
  return fmt::format("account={} id={} chain={} instrument={} side={} qty={} tif={} timeInForce={} issue={} tx={}",
                     opt(o.account), opt(o.orderId), opt(o.orderChainId), opt(o.instrument), opt(o.side),
                     opt(o.quantity), opt(o.tif), opt(o.timeInForce), opt(o.issueTime), opt(o.transactionTime));
}

// The line for an order with nothing read and nothing derived. It is expected wherever a value was
// silently ignored, such as a quantity given as text or a key in the wrong case.
constexpr const char* kBare =
    "account=- id=- chain=- instrument=- side=- qty=- tif=- timeInForce=- issue=- tx=-";

// The results are computed while the table is built, so the loop at the end only compares texts.
TEST(TradingRecords, ReadsAndCompletesOrders) {
  // A negative quantity gives SELL, anything else BUY, -0.0 included; an own side is kept even
  // when empty. Times are in milliseconds: 999 falls in second 0, 86400000 is one day. A time
  // beyond the calendar gives an empty text, not a missing one. The last fill wins over the
  // modification even when that is 0. In array form 28 values are accepted, with instruments at
  // index 24 and the creation time at 25; 29 values are refused.
  const struct {
    const char* what;
    std::string got;
    std::string expected;
  } cases[] = {
      {"empty order", completed("{}"), kBare},
      {"ids of any shape become text", completed(R"({"orderId":12345,"orderChainId":{"b":1,"a":2}})"),
       R"(account=- id='12345' chain='{"a":2,"b":1}' instrument=- side=- qty=- tif=- timeInForce=- issue=- tx=-)"},
      {"id as flag", completed(R"({"orderId":true})"),
       "account=- id='true' chain=- instrument=- side=- qty=- tif=- timeInForce=- issue=- tx=-"},
      {"quantity as text is absent, no side", completed(R"({"quantity":"5"})"), kBare},
      {"negative quantity sells", completed(R"({"quantity":-5})"),
       "account=- id=- chain=- instrument=- side='SELL' qty=-5 tif=- timeInForce=- issue=- tx=-"},
      {"zero quantity buys", completed(R"({"quantity":0})"),
       "account=- id=- chain=- instrument=- side='BUY' qty=0 tif=- timeInForce=- issue=- tx=-"},
      {"negative zero buys", completed(R"({"quantity":-0.0})"),
       "account=- id=- chain=- instrument=- side='BUY' qty=-0 tif=- timeInForce=- issue=- tx=-"},
      {"own side kept", completed(R"({"quantity":-5,"side":""})"),
       "account=- id=- chain=- instrument=- side='' qty=-5 tif=- timeInForce=- issue=- tx=-"},
      {"instrument from the smallest key", completed(R"({"instruments":{"MSFT":1,"AAPL":{}}})"),
       "account=- id=- chain=- instrument='AAPL' side=- qty=- tif=- timeInForce=- issue=- tx=-"},
      {"instruments empty object", completed(R"({"instruments":{}})"), kBare},
      {"instruments array", completed(R"({"instruments":["AAPL"]})"), kBare},
      {"tif from timeInForce", completed(R"({"timeInForce":"GTC"})"),
       "account=- id=- chain=- instrument=- side=- qty=- tif='GTC' timeInForce='GTC' issue=- tx=-"},
      {"tif and timeInForce both kept", completed(R"({"tif":"DAY","timeInForce":"GTC"})"),
       "account=- id=- chain=- instrument=- side=- qty=- tif='DAY' timeInForce='GTC' issue=- tx=-"},
      {"issue time, milliseconds dropped", completed(R"({"createdTime":999})"),
       "account=- id=- chain=- instrument=- side=- qty=- tif=- timeInForce=- issue='1970-01-01T00:00:00Z' tx=-"},
      {"own issue time kept", completed(R"({"createdTime":0,"issueTime":"x"})"),
       "account=- id=- chain=- instrument=- side=- qty=- tif=- timeInForce=- issue='x' tx=-"},
      {"issue time out of the calendar is empty", completed(R"({"createdTime":9223372036854775807})"),
       "account=- id=- chain=- instrument=- side=- qty=- tif=- timeInForce=- issue='' tx=-"},
      {"last fill before modification", completed(R"({"lastFillTime":86400000,"modifiedTime":0})"),
       "account=- id=- chain=- instrument=- side=- qty=- tif=- timeInForce=- issue=- tx='1970-01-02T00:00:00Z'"},
      {"modification alone", completed(R"({"modifiedTime":1000})"),
       "account=- id=- chain=- instrument=- side=- qty=- tif=- timeInForce=- issue=- tx='1970-01-01T00:00:01Z'"},
      {"account from the message", completed("{}", "7"),
       "account='7' id=- chain=- instrument=- side=- qty=- tif=- timeInForce=- issue=- tx=-"},
      {"own account kept", completed(R"({"account":"A"})", "7"),
       "account='A' id=- chain=- instrument=- side=- qty=- tif=- timeInForce=- issue=- tx=-"},
      {"array form", completed(R"(["A1",77])"),
       "account='A1' id='77' chain=- instrument=- side=- qty=- tif=- timeInForce=- issue=- tx=-"},
      {"array form with the read-only fields", completed(
           R"([null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,)"
           R"(null,null,null,null,{"B":1},5000,null,null])"),
       "account=- id=- chain=- instrument='B' side=- qty=- tif=- timeInForce=- issue='1970-01-01T00:00:05Z' tx=-"},
      {"array of 29 values", completed(
           "[null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,"
           "null,null,null,null,null,null,null,null,null]"),
       "error: invalid length 29, expected fewer elements in array"},
      {"case-changed key skipped", completed(R"({"OrderId":"1"})"), kBare},
      {"version with fraction", completed(R"({"version":1.0})"),
       "error: invalid type: floating point `1.0`, expected i64"},
      {"status as number", completed(R"({"status":1})"), "error: invalid type: integer `1`, expected a string"},
      {"legs as object", completed(R"({"legs":{}})"), "error: invalid type: map, expected a sequence"},
      {"leg in array form", completed(R"({"legs":[["AAPL","OPENING","x"]]})"), kBare},
      {"element not a record", completed("null"), "error: invalid type: null, expected struct Order"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
}

// Reading is all or nothing: one wrong field makes the call return an error instead of the 49 good
// orders.
TEST(TradingRecords, OneBadOrderLosesTheWholeBody) {
  std::string body = "[";
  // Writes 50 orders, with a comma before each but the first; doubled braces in the format stand
  // for single ones. Number 31 gets the number 1 as its status, the others the text "NEW".
  for (int i = 0; i < 50; ++i) body += fmt::format(R"({}{{"orderId":{},"status":{}}})", i ? "," : "", i, i == 31 ? "1" : "\"NEW\"");
  body += "]";
  auto orders = read_order_list(json::parse(body));
  ASSERT_FALSE(orders);
  // The message names the wrong type but not the position of the order in the list.
  EXPECT_EQ(orders.error().message, "invalid type: integer `1`, expected a string");
  EXPECT_EQ(read_order_list(json::parse("{}")).error().message, "invalid type: map, expected a sequence");
  // An empty list is a success with no records, whereas an object in place of the list is an
  // error.
  EXPECT_TRUE(read_order_list(json::parse("[]"))->empty());
}

// A quantity given as text is an error here, while for an order it merely counts as missing.
// Likewise accountId must be text, although a numeric instrumentId is turned into text: 123 prints
// as 123. A null positionKey is simply absent, and the array form ["9"] fills the first member
// only.
TEST(TradingRecords, ReadsPositionsStrictly) {
  const struct {
    const char* body;
    const char* expected;
  } cases[] = {
      {R"([{"uid":"u","quantity":5,"positionKey":{"instrumentId":123,"positionCode":"P"},"takeProfit":{"b":1,"a":2}}])",
       R"(u 5 123/P {"a":2,"b":1})"},
      {R"([{"quantity":"5"}])", R"(error: invalid type: string "5", expected f64)"},
      {R"([{"positionKey":null}])", "- - -/- -"},
      {R"([{"positionKey":["9"]}])", "- - 9/- -"},
      {R"([{"positionKey":"k"}])", R"(error: invalid type: string "k", expected struct PositionKey)"},
      {R"([{"accountId":7}])", "error: invalid type: integer `7`, expected a string"},
      {R"([["u",null,[1,"P"],2.5]])", "u 2.5 1/P -"},
  };
  for (const auto& c : cases) {
    auto positions = read_position_list(json::parse(c.body));
    std::string got;
    if (!positions) {
      got = "error: " + positions.error().message;
    } else {
      // Each body holds exactly one position, so at(0) finds it whenever the read succeeded.
      const core::Position& p = positions->at(0);
      // The key and its members can be missing independently, so both levels are checked. A
      // missing key and a key without members print alike, as -/-.
      got = fmt::format("{} {} {}/{} {}", p.uid.value_or("-"), p.quantity ? fmt::format("{}", *p.quantity) : "-",
                        p.positionKey ? p.positionKey->instrumentId.value_or("-") : "-",
                        p.positionKey ? p.positionKey->positionCode.value_or("-") : "-",
                        p.takeProfit ? p.takeProfit->text() : "-");
    }
    EXPECT_EQ(got, c.expected) << c.body;
  }
}

}  // namespace
}  // namespace orvane::dxtrade
