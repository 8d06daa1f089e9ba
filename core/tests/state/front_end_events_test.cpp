/*
 * Calls the emit functions with a recording sink in place of the window shell, then compares the
 * event's name, its receiving windows and its payload text. Typed payloads come out in a fixed key
 * order, while emit_named_event takes its fields at run time and writes them alphabetically. A
 * sink's failure must come back from the emit call, and hostile outside text must leave the
 * payload valid JSON. The last test covers append_json for the debug toggle's answer, which passes
 * through no sink.
 */
#include "core/state/front_end_events.hpp"

#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "core/state/debug_log.hpp"
#include "record_samples.hpp"
#include "core/json/text_writer.hpp"
#include "testkit/hostile_snapshot.hpp"
#include "testkit/hostile_texts.hpp"
#include "testkit/recording_sink.hpp"

namespace orvane::core {
namespace {

// JSON has no NaN, so a field holding it is expected as null.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A two-sided book with every optional field the tests look at filled in. update_count and upticks
// hold the largest 64-bit and 32-bit unsigned values, which would change if the writer passed them
// through a signed type of the same width, or the first through a double. Whole-number doubles
// such as cum100 = 1 show that the writer keeps the ".0".
DepthUpdatePayload full_depth() {
  DepthUpdatePayload d;
  d.bids = {AggregatedLevel{10.5, 300, {{"NSDQ", 100}, {"ARCA", 200}}}, AggregatedLevel{10.49, 50, {{"EDGX", 50}}}};
  d.asks = {AggregatedLevel{10.52, 100, {{"NSDQ", 100}}}};
  d.spread = 0.02;
  d.best_bid = 10.5;
  d.best_ask = 10.52;
  d.update_count = 18446744073709551615ull;
  d.pressure = 0.25;
  d.pressure_z = -1.5;
  d.cum100 = 1;
  d.cum20 = -0.5;
  d.cum5 = 0.125;
  d.upticks = 4294967295u;
  d.downticks = 3;
  d.total_volume = 1500000;
  d.vwap = 10.4875;
  return d;
}

// Each event with its payload text and its receivers; "main" events never reach the panels.
TEST(FrontEndEvents, WriteTheirPayloadsToTheirReceivers) {
  testkit::RecordingSink sink;
  const auto main = EventTarget::main_window();
  const auto all = EventTarget::all_windows();
  // The same book without its ask side. An empty list is written as [], while the reset spread and
  // best_ask become null. The NaN and the infinity also become null, so the receiver cannot tell
  // them from absent values.
  DepthUpdatePayload one_sided = full_depth();
  one_sided.asks.clear();
  one_sided.spread.reset();
  one_sided.best_ask.reset();
  one_sided.pressure_z = kNaN;
  one_sided.vwap = std::numeric_limits<double>::infinity();

  const struct {
    // Each row keeps its call as a function, so nothing is emitted until the loop below has
    // cleared the sink.
    std::function<EmitResult()> emit;
    const char* event;
    EventTarget target;
    // The whole text is compared, so a renamed, moved or missing key fails even when the values
    // are right.
    std::string payload;
  } cases[] = {
      {[&] { return emit_state_update(sink, AppState{}); }, "state-update", main,
       R"({"state":{"current_account":null,"accounts":[],"metrics":null,"positions":[],"orders":[],)"
       R"("instruments":[],"prices":{},"connected":false,"status":"Disconnected","short_locate_requests":[]}})"},
      {[&] { return emit_broker_connection(sink, {false, std::nullopt, "Disconnected (server closed connection)"}); },
       "connection-status", all,
       R"x({"connected":false,"account":null,"status":"Disconnected (server closed connection)"})x"},
      {[&] { return emit_broker_connection(sink, {true, "A1", "Connected"}); }, "connection-status", all,
       R"({"connected":true,"account":"A1","status":"Connected"})"},
      {[&] { return emit_short_locate_destinations(sink, {}); }, "short-locate-destinations", all, "[]"},
      {[&] { return emit_short_locate_destinations(sink, {"LOC-A", "LOC-B"}); }, "short-locate-destinations", all,
       R"(["LOC-A","LOC-B"])"},
      {[&] { return emit_short_locate_update(sink, samples::locate("L2", false)); }, "short-locate-update", all,
       R"({"id":"L2","symbol":"GME","requestedQuantity":500,"destination":"LOCATE-A","status":"QUOTED",)"
       R"("quote":null,"createdAt":"2024-01-02T14:30:00Z"})"},
      {[&] { return emit_depth_update(sink, full_depth()); }, "depth-update", main,
       R"({"bids":[{"price":10.5,"total_size":300,"exchanges":[["NSDQ",100],["ARCA",200]]},)"
       R"({"price":10.49,"total_size":50,"exchanges":[["EDGX",50]]}],)"
       R"("asks":[{"price":10.52,"total_size":100,"exchanges":[["NSDQ",100]]}],)"
       R"("spread":0.02,"best_bid":10.5,"best_ask":10.52,"update_count":18446744073709551615,"pressure":0.25,)"
       R"("pressure_z":-1.5,"cum100":1.0,"cum20":-0.5,"cum5":0.125,"upticks":4294967295,"downticks":3,)"
       R"("total_volume":1500000.0,"vwap":10.4875})"},
      {[&] { return emit_depth_update(sink, one_sided); }, "depth-update", main,
       R"({"bids":[{"price":10.5,"total_size":300,"exchanges":[["NSDQ",100],["ARCA",200]]},)"
       R"({"price":10.49,"total_size":50,"exchanges":[["EDGX",50]]}],"asks":[],)"
       R"("spread":null,"best_bid":10.5,"best_ask":null,"update_count":18446744073709551615,"pressure":0.25,)"
       R"("pressure_z":null,"cum100":1.0,"cum20":-0.5,"cum5":0.125,"upticks":4294967295,"downticks":3,)"
       R"("total_volume":1500000.0,"vwap":null})"},
      {[&] { return emit_trade_update(sink, {"09:30:00.123", 10.5, 100, "NSDQ"}); }, "trade-update", main,
       R"({"time":"09:30:00.123","price":10.5,"size":100.0,"exchange":"NSDQ"})"},
      {[&] { return emit_trades_batch(sink, {{"t1", 1.25, 10, "A"}, {"t2", 1.5, 20, ""}}); }, "trades-batch", main,
       R"([{"time":"t1","price":1.25,"size":10.0,"exchange":"A"},{"time":"t2","price":1.5,"size":20.0,"exchange":""}])"},
      {[&] { return emit_trades_batch(sink, {}); }, "trades-batch", main, "[]"},
      {[&] { return emit_l2_connection_status(sink, {}); }, "l2-connection-status", all,
       R"({"connected":false,"symbol":null,"protocol":null})"},
      {[&] { return emit_l2_connection_status(sink, {true, "AAPL", "quic", "l2"}); }, "l2-connection-status", all,
       R"({"connected":true,"symbol":"AAPL","protocol":"quic","level":"l2"})"},
      {[&] { return emit_luld_connection_status(sink, {true}); }, "luld-connection-status", all,
       R"({"connected":true})"},
      {[&] {
         // The same event name as the typed rows above, but with different text: the keys are
         // sorted, and a null level is written as null, whereas the typed status leaves out a
         // level that is not set.
         return emit_named_event(sink, "l2-connection-status",
                                 {{"connected", true}, {"symbol", "AAPL"}, {"protocol", nullptr}, {"level", nullptr}});
       },
       "l2-connection-status", all, R"({"connected":true,"level":null,"protocol":null,"symbol":"AAPL"})"},
      {[&] { return emit_named_event(sink, "depth-toggle", {{"level", "l1"}}); }, "depth-toggle", all,
       R"({"level":"l1"})"},
  };
  for (const auto& c : cases) {
    // The rows share one sink. Clearing it makes the size check below mean that this call sent
    // exactly one event.
    sink.clear();
    EXPECT_TRUE(c.emit());
    const auto events = sink.events();
    // An assertion that stops the test, because the next lines index events[0].
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, c.event);
    EXPECT_EQ(events[0].target, c.target) << c.event;
    EXPECT_EQ(events[0].payload, c.payload);
  }
}

TEST(FrontEndEvents, PassTheShellsErrorBack) {
  testkit::RecordingSink sink;
  // From here the sink refuses events, and the emit function must hand back the sink's own message
  // unchanged.
  sink.fail_with("no such window");
  auto sent = emit_trade_update(sink, {"t", 1, 1, "X"});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "no such window");
}

TEST(FrontEndEvents, RepairInvalidUtf8InRunTimeObjects) {
  testkit::RecordingSink sink;
  EXPECT_TRUE(emit_named_event(sink, "depth-toggle", {{"level", "l\xFF"}}));
  // The byte FF can never occur in UTF-8. It is replaced by EF BF BD, the encoding of U+FFFD, and
  // the valid "l" before it stays.
  EXPECT_EQ(sink.last("depth-toggle")->payload, "{\"level\":\"l\xEF\xBF\xBD\"}");
}

// Whichever way an outside text travels in a payload, the payload stays one JSON value and carries the text
// itself, its invalid UTF-8 repaired.
TEST(FrontEndEvents, CarryHostileTextsAsTheTextsThemselves) {
  // Each text goes through both routes: the typed snapshot writer and the run-time object. They
  // write JSON in different ways, so one passing says nothing about the other.
  for (const auto& [name, text] : testkit::kHostileTexts) {
    testkit::RecordingSink sink;
    ASSERT_TRUE(emit_state_update(sink, testkit::hostile_snapshot(text)));
    ASSERT_TRUE(emit_named_event(sink, "l2-connection-status", {{"connected", true}, {"symbol", std::string(text)}}));
    const std::string state_text = sink.last("state-update")->payload;
    const std::string status_text = sink.last("l2-connection-status")->payload;
    // Checked before parsing, because parse throws on bad JSON and the failure would then not show
    // which text caused it.
    ASSERT_TRUE(nlohmann::json::accept(state_text)) << name << ": " << state_text;
    ASSERT_TRUE(nlohmann::json::accept(status_text)) << name << ": " << status_text;

    // The expected value is the repaired text, not the raw one, since invalid bytes cannot survive
    // in a JSON string. Comparing after parsing also shows that escaping was undone exactly.
    const std::string repaired = json::sanitize_utf8(text);
    const auto state = nlohmann::json::parse(state_text)["state"];
    EXPECT_EQ(state["status"], repaired) << name;
    EXPECT_EQ(state["orders"][0]["instrument"], repaired) << name;
    EXPECT_EQ(state["orders"][0]["rejectReason"], repaired) << name;
    EXPECT_EQ(state["instruments"][0]["additionalFields"]["note"], repaired) << name;
    // Here the text is the key and "key" is the value: keys need the same repair and escaping as
    // values. The prices map below is looked up by the text in the same way.
    EXPECT_EQ(state["instruments"][0]["additionalFields"][repaired], "key") << name;
    EXPECT_EQ(state["positions"][0]["takeProfit"]["note"], repaired) << name;
    EXPECT_EQ(state["prices"][repaired]["symbol"], repaired) << name;
    EXPECT_EQ(nlohmann::json::parse(status_text)["symbol"], repaired) << name;
  }
}

TEST(ToggleDebugResult, WritesEnabledThenLogFile) {
  const std::pair<ToggleDebugResult, const char*> cases[] = {
      {{true, "./orvane2-debug.log"}, R"({"enabled":true,"log_file":"./orvane2-debug.log"})"},
      {{false, std::nullopt}, R"({"enabled":false,"log_file":null})"},
  };
  for (const auto& [result, golden] : cases) {
    // A fresh string for each row, so the comparison covers everything append_json wrote.
    std::string out;
    append_json(out, result);
    EXPECT_EQ(out, golden);
  }
}

}  // namespace
}  // namespace orvane::core
