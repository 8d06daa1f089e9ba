/*
 * Checks how locate orders and locate updates, two different JSON shapes, become the same
 * ShortLocateRequest, and what is logged when they cannot. The helpers order() and update() decode
 * one body and flatten the result through show() into a single line of text, so that a table row
 * can state every compared field at once. A creation time taken from the clock is bracketed by
 * readings before and after decoding. Status words and failure lines have tables of their own.
 */
#include "dxtrade/short_locate_decoding.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/state/format_epoch_ms_utc.hpp"
#include "debug_capture.hpp"

namespace orvane::dxtrade {
namespace {

using core::ShortLocateStatus;
using nlohmann::json;

// Uses the same formatter as the dates expected below, so that the readings can be compared with
// createdAt as text.
std::string now_text() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return core::format_epoch_ms_utc(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

// createdAt is shown as NOW when it is the current time (read between the two clock readings).
std::string show(const core::ShortLocateRequest& r, const std::string& before, const std::string& after) {
  // Comparing strings works because the format runs from year down to second at fixed width, so
  // text order is time order. An empty createdAt sorts before any reading and is shown as empty,
  // not as NOW.
  const std::string created = r.createdAt >= before && r.createdAt <= after ? "NOW" : r.createdAt;
  std::string quote = "no quote";
  if (r.quote) {
    quote = fmt::format("quote {}@{} total={} expires='{}'", r.quote->availableQuantity, r.quote->ratePerShare,
                        r.quote->totalCost, r.quote->expiresAt);
  }
  return fmt::format("{} '{}' '{}' {} {} {} created={}", r.id, r.symbol, r.destination, r.requestedQuantity,
                     core::to_json_name(r.status), quote, created);
}

// Wraps the element in brackets, because the order decoder takes a list. A refused list comes back
// as "nothing".
std::string order(const char* element) {
  const std::string before = now_text();
  auto list = decode_short_locate_orders(json::parse(std::string("[") + element + "]"));
  const std::string after = now_text();
  if (!list) return "nothing";
  return show(list->at(0), before, after);
}

// The body is a single object here, not a list. The default type serves the rows that test fields
// alone; the type's effect on the log lines is tested at the end.
std::string update(const char* body, std::string_view type = "SHORT_LOCATE_UPDATE") {
  const std::string before = now_text();
  auto request = decode_short_locate_update(type, json::parse(body));
  const std::string after = now_text();
  if (!request) return "nothing";
  return show(*request, before, after);
}

TEST(ShortLocateDecoding, TurnsLocateOrdersIntoRequests) {
  // An offer needs a quantity above zero: 0 with a price gives no quote, while 100 without one
  // gives 100@0. expiresIn is read as a point in time, so 1000 gives 1970-01-01T00:00:01Z, and 0
  // gives an empty text. A createdTime of -5 counts as absent and yields the current time, but one
  // too large to format yields an empty text.
  const struct {
    const char* element;
    const char* expected;
  } cases[] = {
      {R"({"orderId":7})", "7 '' '' 0 PENDING no quote created=NOW"},
      {R"({"orderId":-3,"createdTime":-5})", "-3 '' '' 0 PENDING no quote created=NOW"},
      {R"({"orderId":1,"symbol":"AAPL","provider":"LOC1","requestedQuantity":500,"createdTime":86400000,)"
       R"("state":"LOCATE_OFFER_RECEIVED","offerQuantity":100,"offerPrice":0.02,"totalPrice":2,"expiresIn":1000})",
       "1 'AAPL' 'LOC1' 500 QUOTED quote 100@0.02 total=2 expires='1970-01-01T00:00:01Z' created=1970-01-02T00:00:00Z"},
      {R"({"orderId":1,"offerQuantity":0,"offerPrice":1,"totalPrice":1,"expiresIn":5})",
       "1 '' '' 0 PENDING no quote created=NOW"},
      {R"({"orderId":1,"offerQuantity":100,"expiresIn":0})", "1 '' '' 0 PENDING quote 100@0 total=0 expires='' created=NOW"},
      {R"({"orderId":1,"createdTime":9223372036854775807})", "1 '' '' 0 PENDING no quote created="},
  };
  for (const auto& c : cases) EXPECT_EQ(order(c.element), c.expected) << c.element;
}

TEST(ShortLocateDecoding, TurnsUpdatesIntoRequests) {
  // Where two names carry one value, id beats requestId, requestedQuantity beats quantity,
  // ratePerShare beats rate, and expiresAt beats expirationTime even when empty. A rate or an
  // availableQuantity makes a quote; totalCost alone does not, nor does the status AVAILABLE.
  // Missing parts are filled in: rate 0.5 with 200 requested gives 200 available and a total of
  // 200 * 0.5 = 100. Unlike an order's expiresIn, an expirationTime of 0 is a real date. Without a
  // text id there is no request.
  const struct {
    const char* body;
    const char* expected;
  } cases[] = {
      {R"({"requestId":"R"})", "R '' '' 0 PENDING no quote created=NOW"},
      {R"({"id":"I","requestId":"R","createdTime":0})", "I '' '' 0 PENDING no quote created=1970-01-01T00:00:00Z"},
      {R"({"id":"I","quantity":50})", "I '' '' 50 PENDING no quote created=NOW"},
      {R"({"id":"I","quantity":50,"requestedQuantity":70})", "I '' '' 70 PENDING no quote created=NOW"},
      {R"({"id":"I","rate":0.5,"requestedQuantity":200})",
       "I '' '' 200 PENDING quote 200@0.5 total=100 expires='' created=NOW"},
      {R"({"id":"I","rate":0.5,"ratePerShare":0.25,"requestedQuantity":200})",
       "I '' '' 200 PENDING quote 200@0.25 total=50 expires='' created=NOW"},
      {R"({"id":"I","availableQuantity":10,"totalCost":3,"expirationTime":0})",
       "I '' '' 0 PENDING quote 10@0 total=3 expires='1970-01-01T00:00:00Z' created=NOW"},
      {R"({"id":"I","availableQuantity":10,"expiresAt":"","expirationTime":5000})",
       "I '' '' 0 PENDING quote 10@0 total=0 expires='' created=NOW"},
      {R"({"id":"I","totalCost":3,"expiresAt":"soon"})", "I '' '' 0 PENDING no quote created=NOW"},
      {R"({"id":"I","symbol":"A","destination":"D","status":"AVAILABLE","createdTime":9223372036854775807})",
       "I 'A' 'D' 0 QUOTED no quote created="},
      {R"({"symbol":"A"})", "nothing"},
      {R"({"id":5})", "nothing"},
  };
  for (const auto& c : cases) EXPECT_EQ(update(c.body), c.expected) << c.body;
}

TEST(ShortLocateDecoding, MapsBothStatusVocabularies) {
  // Words match by exact case, and an unknown one falls back to Pending, as "locate_filled" and
  // the empty text do. DECLINED is not an order word, so it is Pending here but Declined for
  // updates.
  const struct {
    const char* state;
    ShortLocateStatus status;
  } orders[] = {
      {"PRICE_INQUIRED", ShortLocateStatus::Pending},   {"LOCATE_OFFER_RECEIVED", ShortLocateStatus::Quoted},
      {"LOCATE_OFFER_ACCEPTED", ShortLocateStatus::Accepted}, {"LOCATE_FILLED", ShortLocateStatus::Accepted},
      {"REJECTED", ShortLocateStatus::Failed},          {"EXPIRED", ShortLocateStatus::Expired},
      {"locate_filled", ShortLocateStatus::Pending},    {"DECLINED", ShortLocateStatus::Pending},
      {"", ShortLocateStatus::Pending},
  };
  for (const auto& c : orders) EXPECT_EQ(short_locate_order_status(c.state), c.status) << c.state;

  const struct {
    // Optional because an update may come without a status, which also counts as Pending.
    std::optional<std::string> status;
    ShortLocateStatus expected;
  } updates[] = {
      {"PENDING", ShortLocateStatus::Pending},   {"SUBMITTED", ShortLocateStatus::Pending},
      {"PROCESSING", ShortLocateStatus::Pending}, {"QUOTED", ShortLocateStatus::Quoted},
      {"OFFER", ShortLocateStatus::Quoted},       {"AVAILABLE", ShortLocateStatus::Quoted},
      {"ACCEPTED", ShortLocateStatus::Accepted},  {"FILLED", ShortLocateStatus::Accepted},
      {"CONFIRMED", ShortLocateStatus::Accepted}, {"DECLINED", ShortLocateStatus::Declined},
      {"REJECTED_BY_USER", ShortLocateStatus::Declined}, {"EXPIRED", ShortLocateStatus::Expired},
      {"TIMEOUT", ShortLocateStatus::Expired},    {"FAILED", ShortLocateStatus::Failed},
      {"REJECTED", ShortLocateStatus::Failed},    {"ERROR", ShortLocateStatus::Failed},
      {"Filled", ShortLocateStatus::Pending},     {std::nullopt, ShortLocateStatus::Pending},
  };
  for (const auto& c : updates) EXPECT_EQ(short_locate_update_status(c.status), c.expected) << c.status.value_or("none");
}

// The raw body is logged before the reason, so a refused body can still be read in full. One bad
// element refuses the whole list: the second row's valid first order is lost with the one lacking
// orderId. For updates, an id of the wrong type is a parse failure, whereas a missing id parses
// and then fails to convert.
TEST(ShortLocateDecoding, WritesTheRawBodyThenTheFailureLine) {
  const struct {
    std::string_view type;  // empty: the order list
    const char* body;
    std::vector<std::string> lines;
  } cases[] = {
      {"", R"({"orderId":1})",
       {R"([ws] SHORT_LOCATE_ORDER raw body: {"orderId":1})",
        "[ws] Failed to parse SHORT_LOCATE_ORDER body: invalid type: map, expected a sequence"}},
      {"", R"([{"orderId":1},{"symbol":"A"}])",
       {R"([ws] SHORT_LOCATE_ORDER raw body: [{"orderId":1},{"symbol":"A"}])",
        "[ws] Failed to parse SHORT_LOCATE_ORDER body: missing field `orderId`"}},
      {"SHORT_LOCATE_QUOTE", R"({"symbol":"A"})",
       {R"([ws] SHORT_LOCATE_QUOTE raw body: {"symbol":"A"})",
        "[ws] Failed to convert SHORT_LOCATE_QUOTE body to ShortLocateRequest"}},
      {"SHORT_LOCATE_STATUS", R"({"id":1})",
       {R"([ws] SHORT_LOCATE_STATUS raw body: {"id":1})",
        "[ws] Failed to parse SHORT_LOCATE_STATUS body: invalid type: integer `1`, expected a string"}},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so that its messages are compared without those of earlier
    // rows.
    testing::DebugLines debug;
    const bool gave = c.type.empty() ? decode_short_locate_orders(json::parse(c.body)).has_value()
                                     : decode_short_locate_update(c.type, json::parse(c.body)).has_value();
    EXPECT_FALSE(gave) << c.body;
    EXPECT_EQ(debug.messages(), c.lines) << c.body;
  }
}

}  // namespace
}  // namespace orvane::dxtrade
