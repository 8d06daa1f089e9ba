/*
 * Checks how an envelope's type, account and body become one decoded message, and which debug
 * lines that leaves behind. The decode helper builds the envelope from JSON snippets and returns
 * the message as text together with the recorded lines; the first test runs a table of rows
 * through it. The other tests call decode_ws_message directly with the debug switch off, to show
 * that ordinary lines stop while rejected orders are still reported on standard error.
 */
#include "dxtrade/ws_message_decoding.hpp"

#include <gtest/gtest.h>

#include "debug_capture.hpp"
#include "message_text.hpp"

namespace orvane::dxtrade {
namespace {

using nlohmann::json;
using Lines = std::vector<std::string>;

struct Decoded {
  std::string message;
  Lines lines;
};

Decoded decode(const char* type, const char* account, const char* body) {
  testing::DebugLines debug;
  // A missing account or body becomes a JSON null, so it reaches the decoder just as an explicit
  // null does.
  WsEnvelope envelope{type, account ? json::parse(account) : json(), body ? json::parse(body) : json()};
  // The decoding has to finish before the lines are read, or they would lack what it wrote.
  const std::string text = testing::message_text(decode_ws_message(std::move(envelope)));
  return {text, debug.messages()};
}

// One row per handling that matters; each row also shows every debug line the decoder writes for it.
TEST(DecodeWsMessage, PicksTheHandlingByTheExactType) {
  // How much a bad element costs depends on the type. QUOTE and TRADE skip an element without a
  // symbol and keep the rest: of three quotes, A and C remain. POSITIONS, LADDER and
  // SHORT_LOCATE_DESTINATIONS give up the whole body for one value of the wrong type, such as a
  // ladder size of 1.5 where an integer is expected.
  const struct {
    const char* type;
    // Serves as the account of ORDERS, POSITIONS and ACCOUNT_METRICS, written as text: 42 gives
    // '42', true gives 'true', null or missing gives ''. An order without an account of its own
    // takes it over, so order 1 gets 42 while order 2 keeps "own"; an empty one leaves the order's
    // account unset. ACCOUNT_SWITCHED takes its id from the body instead, hence A2 and not 9.
    const char* account;  // envelope accountId, nullptr: missing
    // An instrument may be an object or a positional array. The array may be shorter than the full
    // field list, as with the four values of B1, but 18 values are too many and fail the body.
    const char* body;     // nullptr: missing
    // A body that cannot be used comes back as Ignored with its type and content, so the caller
    // still sees what arrived. Compact JSON is expected with its keys in sorted order, whatever
    // order they came in: `bids` stands before `orderBookSymbol`.
    const char* message;
    // Types that log their raw body do so before converting it, so a failure there leaves two
    // lines, raw text first. ACCOUNT_METRICS without metrics, or with null ones, is ignored
    // silently; only a value of the wrong kind is reported. The routes line is sorted at both
    // levels and escapes quotes: A1 precedes B2, and ETF precedes STOCK.
    Lines lines;
  } cases[] = {
      {"quote", nullptr, "[]", "Ignored quote []", {}},
      {"QUOTES", nullptr, "[]", "Ignored QUOTES []", {}},
      {"QUOTE", nullptr, "[]", "Quote", {}},
      {"QUOTE", nullptr, R"({"symbol":"A"})", R"(Ignored QUOTE {"symbol":"A"})",
       {"[ws] Failed to parse QUOTE body: invalid type: map, expected a sequence"}},
      {"QUOTE", nullptr, R"([{"symbol":"A","bid":1,"ask":2,"markPrice":1.5,"date":9},{"bid":3},{"symbol":"C"}])",
       "Quote [A bid=1 ask=2 last=1.5 ts=9 vol=-] [C bid=- ask=- last=- ts=- vol=-]", {}},
      {"TRADE", nullptr, R"([{"symbol":"A","last":1.5,"volume":100,"time":7,"quantity":3,"lastDirection":1},{"last":2}])",
       "Trade [A bid=- ask=- last=1.5 ts=7 vol=100]", {}},
      {"SUMMARY", nullptr, R"([{"symbol":"A","dayHigh":"12.5"},{"symbol":"B"}])", "Summary", {}},
      {"SUMMARY", nullptr, "{}", "Ignored SUMMARY {}",
       {"[ws] Failed to parse SUMMARY body: invalid type: map, expected a sequence"}},
      {"ACCOUNTS", "5", R"({"currentAccount":{"id":"A1"},"availableAccounts":[{"id":"A1"},{"id":2}]})",
       R"(Accounts current="A1" available=2)", {}},
      {"ACCOUNTS", nullptr, R"({"availableAccounts":[{}]})", R"(Ignored ACCOUNTS {"availableAccounts":[{}]})",
       {"[ws] Failed to parse ACCOUNTS body: missing field `id`"}},
      {"ACCOUNT_SWITCHED", "9", R"({"accountId":"A2"})", "AccountSwitched 'A2'", {"[ws] ACCOUNT_SWITCHED to A2"}},
      {"ACCOUNT_SWITCHED", nullptr, R"({"accountId":5})", "AccountSwitched ''", {"[ws] ACCOUNT_SWITCHED to "}},
      {"ACCOUNT_SWITCHED", nullptr, nullptr, "AccountSwitched ''", {"[ws] ACCOUNT_SWITCHED to "}},
      {"ACCOUNT_METRICS", "42", R"({"allMetrics":{"equity":1000,"x":"y"}})", "AccountMetrics '42' equity=1000", {}},
      {"ACCOUNT_METRICS", nullptr, "{}", "Ignored ACCOUNT_METRICS {}", {}},
      {"ACCOUNT_METRICS", nullptr, R"({"allMetrics":null})", R"(Ignored ACCOUNT_METRICS {"allMetrics":null})", {}},
      {"ACCOUNT_METRICS", nullptr, R"({"allMetrics":"x"})", R"(Ignored ACCOUNT_METRICS {"allMetrics":"x"})",
       {R"([ws] Failed to parse ACCOUNT_METRICS body: invalid type: string "x", expected struct AccountMetrics)"}},
      {"ORDERS", "42", R"([{"orderId":1},{"orderId":2,"account":"own"}])", "Orders '42' [1 account=42] [2 account=own]",
       {R"([ws] ORDERS raw body: [{"orderId":1},{"account":"own","orderId":2}])"}},
      {"ORDERS", nullptr, R"([{"orderId":1}])", "Orders '' [1 account=-]", {R"([ws] ORDERS raw body: [{"orderId":1}])"}},
      {"ORDERS", "null", "[]", "Orders ''", {"[ws] ORDERS raw body: []"}},
      {"ORDERS", "true", "[]", "Orders 'true'", {"[ws] ORDERS raw body: []"}},
      {"ORDERS", "1.5", "[]", "Orders '1.5'", {"[ws] ORDERS raw body: []"}},
      {"ORDERS", nullptr, R"({"orderId":1})", R"(Ignored ORDERS {"orderId":1})",
       {R"([ws] ORDERS raw body: {"orderId":1})", "[ws] Failed to parse ORDERS body: invalid type: map, expected a sequence"}},
      {"POSITIONS", R"("A1")", R"([{"symbol":"AAPL"}])", "Positions 'A1' [AAPL account=-]",
       {R"([ws] POSITIONS raw body: [{"symbol":"AAPL"}])"}},
      {"POSITIONS", nullptr, R"([{"quantity":"5"}])", R"(Ignored POSITIONS [{"quantity":"5"}])",
       {R"([ws] POSITIONS raw body: [{"quantity":"5"}])",
        R"([ws] Failed to parse POSITIONS body: invalid type: string "5", expected f64)"}},
      {"INSTRUMENTS", nullptr, R"([{"id":42,"symbol":"A"},["B1","B",null,"STOCK"]])", "Instruments [42 A] [B1 B]", {}},
      {"INSTRUMENTS", nullptr, "[]", "Instruments", {}},
      {"INSTRUMENTS", nullptr, "{}", "Ignored INSTRUMENTS {}",
       {"[ws] Failed to parse INSTRUMENTS body: invalid type: map, expected a sequence"}},
      {"INSTRUMENTS", nullptr, R"([[null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null]])",
       "Ignored INSTRUMENTS [[null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null]]",
       {"[ws] Failed to parse INSTRUMENTS body: invalid length 18, expected fewer elements in array"}},
      {"SHORT_LOCATE_DESTINATIONS", nullptr, R"({"destinationCodes":["L1","L2"]})", "Destinations L1,L2", {}},
      {"SHORT_LOCATE_DESTINATIONS", nullptr, R"({"destinationCodes":[1]})",
       R"(Ignored SHORT_LOCATE_DESTINATIONS {"destinationCodes":[1]})",
       {"[ws] Failed to parse SHORT_LOCATE_DESTINATIONS body: invalid type: integer `1`, expected a string"}},
      {"SHORT_LOCATE_ORDER", nullptr, R"([{"orderId":1},{"orderId":2}])", "LocateOrders 2",
       {R"([ws] SHORT_LOCATE_ORDER raw body: [{"orderId":1},{"orderId":2}])"}},
      {"SHORT_LOCATE_REQUEST", nullptr, R"({"id":"L"})", "LocateUpdate L",
       {R"([ws] SHORT_LOCATE_REQUEST raw body: {"id":"L"})"}},
      {"SHORT_LOCATE_QUOTE", nullptr, "{}", "Ignored SHORT_LOCATE_QUOTE {}",
       {"[ws] SHORT_LOCATE_QUOTE raw body: {}", "[ws] Failed to convert SHORT_LOCATE_QUOTE body to ShortLocateRequest"}},
      {"CMEG_DEFAULT_BROKERAGE_ROUTING", nullptr, R"({"defaultRoutes":{"B2":{"STOCK":"R2"},"A1":{"STOCK":"R\"1","ETF":"E"}}})",
       "DefaultRoutes 2", {R"([ws] DEFAULT_ROUTES: {"A1": {"ETF": "E", "STOCK": "R\"1"}, "B2": {"STOCK": "R2"}})"}},
      {"CMEG_DEFAULT_BROKERAGE_ROUTING", nullptr, "{}", "Ignored CMEG_DEFAULT_BROKERAGE_ROUTING {}",
       {"[ws] Failed to parse CMEG_DEFAULT_BROKERAGE_ROUTING: missing field `defaultRoutes`"}},
      {"USER_SETTINGS", nullptr, R"({"settings":{}})", "UserSettings 0", {"[ws] USER_SETTINGS: 0 keys"}},
      {"USER_SETTINGS", nullptr, R"({"settings":{"a":"1","b":"2"}})", "UserSettings 2", {"[ws] USER_SETTINGS: 2 keys"}},
      {"USER_SETTINGS", nullptr, R"({"settings":{"a":1}})", R"(Ignored USER_SETTINGS {"settings":{"a":1}})",
       {"[ws] Failed to parse USER_SETTINGS: invalid type: integer `1`, expected a string"}},
      {"LADDER", nullptr, R"([{"orderBookSymbol":["A","ORDER"]},{"orderBookSymbol":["A","COMPOSITE_REGIONAL"]}])",
       "Ladder 2", {}},
      {"LADDER", nullptr, R"([{"orderBookSymbol":["A","ORDER"],"bids":[{"price":1,"size":1.5}]}])",
       R"(Ignored LADDER [{"bids":[{"price":1,"size":1.5}],"orderBookSymbol":["A","ORDER"]}])",
       {"[ws] Failed to parse LADDER body: invalid type: floating point `1.5`, expected i64"}},
      {"TIME_AND_SALE", nullptr, R"([{"symbol":"A"}])", "TimeAndSale 1", {}},
      {"TIME_AND_SALE", nullptr, "null", "Ignored TIME_AND_SALE null",
       {"[ws] Failed to parse TIME_AND_SALE body: invalid type: null, expected a sequence"}},
      {"SOMETHING_NEW", "1", R"({"a":1})", R"(Ignored SOMETHING_NEW {"a":1})", {}},
      {"MESSAGE", nullptr, R"({"messageCategory":"TRADE_LOG"})", R"(Ignored MESSAGE {"messageCategory":"TRADE_LOG"})", {}},
  };
  for (const auto& c : cases) {
    const Decoded d = decode(c.type, c.account, c.body);
    EXPECT_EQ(d.message, c.message) << c.type << " " << (c.body ? c.body : "(no body)");
    EXPECT_EQ(d.lines, c.lines) << c.type << " " << (c.body ? c.body : "(no body)");
  }
}

TEST(DecodeWsMessage, WritesNoDebugLineWhileTheSwitchIsOff) {
  // With the switch on, these two calls would write three lines: the raw body and the parse
  // failure for ORDERS, whose body is no list, and one for the account switch.
  testing::DebugLines debug(/*enabled=*/false);
  (void)decode_ws_message(WsEnvelope{"ORDERS", json(), json::parse(R"({"x":1})")});
  (void)decode_ws_message(WsEnvelope{"ACCOUNT_SWITCHED", json(), json::parse(R"({"accountId":"A"})")});
  EXPECT_TRUE(debug.messages().empty());
}

std::string rejection(const char* params) {
  // Doubled braces are literal ones in a format string; the single pair takes params as raw JSON,
  // so a bare 7 can be put where an object belongs.
  return fmt::format(R"({{"messageCategory":"TRADE_LOG","parametersTO":{}}})", params);
}

// Rejections are scanned out of MESSAGE bodies; each one found goes to standard error whatever the switch.
TEST(DecodeWsMessage, ScansMessagesForRejectedOrders) {
  // Without an orderKey the rejection is identified by its orderCode, C.
  const std::string reject_c = rejection(R"({"orderStatus":"REJECTED","rejectReason":"No funds","symbol":"S","orderCode":"C"})");
  // With both present the orderKey wins, so K is expected.
  const std::string reject_k =
      rejection(R"({"orderStatus":"REJECTED","rejectReason":"Halted","symbol":"T","orderKey":"K","orderCode":"C"})");
  // An orderKey that is a number is passed over, and the orderCode C is used.
  const std::string key_number =
      rejection(R"({"orderStatus":"REJECTED","rejectReason":"R","symbol":"U","orderKey":5,"orderCode":"C"})");
  // An empty reason does not count as a rejection, even with the status REJECTED.
  const std::string no_reason = rejection(R"({"orderStatus":"REJECTED","rejectReason":"","symbol":"S"})");
  const std::string filled = rejection(R"({"orderStatus":"FILLED","rejectReason":"x"})");
  const std::string other_category = R"({"messageCategory":"NEWS","parametersTO":{"orderStatus":"REJECTED","rejectReason":"x"}})";
  const struct {
    std::string body;
    // The nullptr rows hold elements that must be skipped without failing: a wrong status or
    // category, a bare 5, an entry without parametersTO and one where it is 7. The last row is a
    // genuine rejection outside a list, which is not scanned.
    const char* message;  // nullptr: Ignored
    // Several rejections in one body give one line apiece, in list order, with the orders between
    // them left out.
    const char* stderr_text;
  } cases[] = {
      {"[" + reject_c + "]", "OrderRejected [C/S/No funds]", "[ws] ORDER REJECTED: symbol=S reason=No funds\n"},
      {"[" + reject_k + "]", "OrderRejected [K/T/Halted]", "[ws] ORDER REJECTED: symbol=T reason=Halted\n"},
      {"[" + key_number + "]", "OrderRejected [C/U/R]", "[ws] ORDER REJECTED: symbol=U reason=R\n"},
      {"[" + reject_c + "," + filled + "," + reject_k + "]", "OrderRejected [C/S/No funds] [K/T/Halted]",
       "[ws] ORDER REJECTED: symbol=S reason=No funds\n[ws] ORDER REJECTED: symbol=T reason=Halted\n"},
      {"[" + no_reason + "," + filled + "," + other_category + R"(,5,{"messageCategory":"TRADE_LOG"},)" +
           rejection("7") + "]",
       nullptr, ""},
      {reject_c, nullptr, ""},
  };
  for (const auto& c : cases) {
    // Off for every row, so the expected text can only come from output that does not depend on
    // the switch.
    testing::DebugLines debug(/*enabled=*/false);
    testing::StderrCapture err;
    const std::string got =
        testing::message_text(decode_ws_message(WsEnvelope{"MESSAGE", json(), json::parse(c.body)}));
    const std::string written = err.text();
    // The body is parsed and dumped again because the decoder's text has sorted keys: in reject_c
    // `orderCode` is written last but comes out first among its parameters.
    EXPECT_EQ(got, c.message ? std::string(c.message) : "Ignored MESSAGE " + json::parse(c.body).dump()) << c.body;
    EXPECT_EQ(written, c.stderr_text) << c.body;
  }
}

}  // namespace
}  // namespace orvane::dxtrade
