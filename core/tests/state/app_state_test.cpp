/*
 * Pins down how AppState turns into JSON, answers queries and copies itself. filled_state builds a
 * snapshot with something under each serialized key, and with_bookkeeping adds fields that stay
 * out of the JSON, so comparing the two shows that the extra fields leave no trace. The JSON tests
 * also hold the text form against the value form, and the copy test changes a clone and then
 * checks that the original still reads as before.
 */
#include "core/state/app_state.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/state/record_json.hpp"
#include "record_samples.hpp"

namespace orvane::core {
namespace {

using nlohmann::json;

AppState filled_state() {
  AppState s;
  s.current_account = samples::account("A1");
  s.accounts = {samples::account("A1"), samples::account("A2", false)};
  s.metrics = samples::metrics(5000);
  s.positions = {samples::position("MSFT")};
  s.orders = {samples::order("1", "AAPL"), samples::order("2", "MSFT")};
  s.instruments = {samples::instrument("AAPL", "1"), samples::instrument("MSFT", "2")};
  s.prices.emplace("AAPL", samples::quote("AAPL"));
  s.prices.emplace("MSFT", samples::quote("MSFT"));
  s.connected = true;
  s.status = "Connected";
  s.short_locate_requests = {samples::locate("L1")};
  return s;
}

// The state is taken by value, so the caller's snapshot stays as it was and can serve as the
// baseline for the comparison.
AppState with_bookkeeping(AppState s) {
  s.short_locate_destinations = {"LOCATE-A", "LOCATE-B"};
  s.metrics_cache.emplace("A2", samples::metrics(1));
  s.default_routes["A1"]["STOCK"] = "SMART";
  s.user_settings.emplace("DEFAULT_ORDER_ROUTE_A1 STOCK", "SMART");
  s.buffered_positions["A3"] = {samples::position("X", "A3")};
  s.buffered_orders["A3"] = {samples::order("9", "X", "A3")};
  return s;
}

TEST(AppStateJson, FreshSnapshotWritesTenEmptyKeys) {
  const char* golden =
      R"({"current_account":null,"accounts":[],"metrics":null,"positions":[],"orders":[],"instruments":[],)"
      R"("prices":{},"connected":false,"status":"Disconnected","short_locate_requests":[]})";
  // The text comparison fixes key order and the null or empty form of unset fields; the value
  // comparison ignores order, since nlohmann::json sorts its keys.
  EXPECT_EQ(AppState{}.serialize(), golden);
  EXPECT_EQ(AppState{}.to_value(), json::parse(golden));
}

TEST(AppStateJson, BookkeepingNeverAppears) {
  const AppState plain = filled_state();
  const AppState busy = with_bookkeeping(plain);
  EXPECT_EQ(busy.serialize(), plain.serialize());
  EXPECT_EQ(busy.to_value(), plain.to_value());
}

TEST(AppStateJson, WritesRecordsWholeAndPricesKeyedBySymbol) {
  const AppState s = filled_state();
  const json text = json::parse(s.serialize());
  EXPECT_EQ(text["current_account"], json::parse(to_json_text(samples::account("A1"))));
  EXPECT_EQ(text["prices"].size(), 2u);
  for (const char* symbol : {"AAPL", "MSFT"}) {
    EXPECT_EQ(text["prices"][symbol], json::parse(to_json_text(samples::quote(symbol))));
    EXPECT_EQ(text["prices"][symbol]["symbol"], symbol);
  }
  // The text form keeps the declared order at the top level and inside each record.
  const auto ordered = nlohmann::ordered_json::parse(s.serialize());
  std::vector<std::string> keys;
  for (const auto& [key, value] : ordered.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"current_account", "accounts", "metrics", "positions", "orders",
                                            "instruments", "prices", "connected", "status",
                                            "short_locate_requests"}));
  EXPECT_EQ(ordered["orders"][0].begin().key(), "account");
  EXPECT_EQ(ordered["orders"][0].back(), "DAY");  // timeInForce closes the order
}

TEST(AppStateJson, ValueFormCarriesTheSameContentSorted) {
  const AppState s = filled_state();
  const json value = s.to_value();
  EXPECT_EQ(value, json::parse(s.serialize()));
  // Sorting puts "accounts" before "connected" and that before "current_account", although
  // current_account leads the text form.
  EXPECT_EQ(value.begin().key(), "accounts");
  EXPECT_EQ(std::next(value.begin()).key(), "connected");
}

TEST(AppStateQueries, CurrentAccountId) {
  AppState s;
  EXPECT_EQ(s.current_account_id(), std::nullopt);
  s.current_account = samples::account("A1");
  EXPECT_EQ(s.current_account_id(), "A1");
}

TEST(AppStateQueries, HasDefaultOrderRouteMatchesTheExactKey) {
  // With no current account even the key with an empty id must not count, so a missing id is not
  // read as "". The other false rows differ from the right key in letter case, one extra space,
  // the account or the last word.
  const struct {
    std::optional<std::string> current;
    const char* key;
    bool expected;
  } cases[] = {
      {std::nullopt, "DEFAULT_ORDER_ROUTE_A1 STOCK", false},
      {std::nullopt, "DEFAULT_ORDER_ROUTE_ STOCK", false},
      {"A1", "DEFAULT_ORDER_ROUTE_A1 STOCK", true},
      {"A1", "default_order_route_A1 STOCK", false},
      {"A1", "DEFAULT_ORDER_ROUTE_A1  STOCK", false},
      {"A1", "DEFAULT_ORDER_ROUTE_A2 STOCK", false},
      {"A1", "DEFAULT_ORDER_ROUTE_A1 ETF", false},
  };
  for (const auto& c : cases) {
    AppState s;
    if (c.current) s.current_account = Account{*c.current};
    s.user_settings.emplace(c.key, "");  // an empty value counts
    EXPECT_EQ(s.has_default_order_route(), c.expected) << c.key;
  }
}

TEST(AppStateCopy, IsDeep) {
  const AppState original = with_bookkeeping(filled_state());
  const std::string before = original.serialize();
  AppState copy = original.clone();
  copy.apply_event(BrokerEvent::PriceUpdate{PriceQuote{"AAPL", 99.0}});
  // These edits reach into nested members and maps, where shared storage would let a change show
  // up in the original.
  copy.orders[0].legs->at(0).price = 1;
  copy.positions[0].positionKey->positionCode = "changed";
  copy.instruments[0].additionalFields->clear();
  copy.buffered_orders["A3"].clear();
  copy.default_routes["A1"]["STOCK"] = "OTHER";
  EXPECT_EQ(original.serialize(), before);
  // Held orders and default routes are not part of the serialized text, so they need checks of
  // their own.
  EXPECT_EQ(original.buffered_orders.at("A3").size(), 1u);
  EXPECT_EQ(original.default_routes.at("A1").at("STOCK"), "SMART");
  // If the edits had no visible effect, the equality above would prove nothing.
  EXPECT_NE(copy.serialize(), before);
}

}  // namespace
}  // namespace orvane::core
