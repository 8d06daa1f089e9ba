// A first burst as the server pushes it, frame by frame, through the whole reading route:
// parse_ws_frame → decode_ws_message → into_events → AppState::apply_event.
#include <gtest/gtest.h>

#include "core/state/app_state.hpp"
#include "core/state/record_json.hpp"
#include "debug_capture.hpp"
#include "dxtrade/ws_frame.hpp"

namespace orvane::dxtrade {
namespace {

// Atmosphere frames: length prefixes, the tracking id, several envelopes per frame, and some parts the client
// must survive (a malformed envelope, an unknown type, an unreadable body).
const char* const kFrames[] = {
    R"(36|3b7c2e0a-5d7f-4c1e-9a0b-1f2e3d4c5b6a|)",
    R"(412|{"type":"INSTRUMENTS","body":[{"id":101,"symbol":"AAPL","type":"STOCK","precision":2,"extra":{"k":1,"k":2}},)"
    R"(["102","MSFT",null,"STOCK"]]}|)"
    R"({"type":"ACCOUNTS","accountId":null,"body":{"currentAccount":{"id":"D1","paperMoney":true,"currency":"USD"},)"
    R"("availableAccounts":[{"id":"D1","paperMoney":true,"currency":"USD"},{"id":2002,"paperMoney":false}]}}|)"
    R"({"type":"ORDERS","accountId":"D1","body":[{"orderId":5001,"orderCode":"OC-1","instruments":{"AAPL":{}},)"
    R"("quantity":-10,"timeInForce":"DAY","status":"WORKING","createdTime":1700000000123,"limitPrice":190.5},)"
    R"({"orderId":"5002","orderCode":"OC-2","instrument":"MSFT","side":"BUY","quantity":5,"status":"NEW"}]}|)"
    R"({"type":"POSITIONS","accountId":"D1","body":[{"uid":"P1","positionKey":{"instrumentId":101,"positionCode":"PC1"},)"
    R"("quantity":100,"cost":18950.0}]})",
    R"({"type":"ACCOUNT_METRICS","accountId":"D1","body":{"allMetrics":{"equity":25000.5,"stockBuyingPower":100000,)"
    R"("unknownMetric":"n/a"}}}|{"type":"ACCOUNT_METRICS","accountId":2002,"body":{"allMetrics":{"equity":1}}})",
    R"({"type":"QUOTE","body":[{"symbol":"AAPL","bid":190.1,"ask":190.2,"markPrice":190.15,"date":1700000001000}]}|)"
    R"({"type":"TRADE","body":[{"symbol":"AAPL","last":190.12,"volume":1200,"time":1700000002000}]}|)"
    R"({"type":"SUMMARY","body":[{"symbol":"AAPL","dayHigh":"NaN","prevDayClose":"188.5"}]})",
    R"({"type":"QUOTE","body":[{"symbol":"AAPL","bid":"bad"}]}|{"type":"QUOTE",)",
    R"({"type":"USER_SETTINGS","body":{"settings":{"DEFAULT_ORDER_ROUTE_D1 STOCK":"SMART","THEME":"dark"}}}|)"
    R"({"type":"CMEG_DEFAULT_BROKERAGE_ROUTING","body":{"defaultRoutes":{"D1":{"STOCK":"SMART"}}}}|)"
    R"({"type":"SHORT_LOCATE_DESTINATIONS","body":{"destinationCodes":["LOC1","LOC2"]}})",
    R"({"type":"SHORT_LOCATE_ORDER","body":[{"orderId":77,"symbol":"GME","provider":"LOC1","requestedQuantity":300,)"
    R"("state":"LOCATE_OFFER_RECEIVED","createdTime":1700000000000,"offerQuantity":300,"offerPrice":0.05,)"
    R"("totalPrice":15,"expiresIn":1700000600000}]}|)"
    R"({"type":"SHORT_LOCATE_STATUS","body":{"id":"77","symbol":"GME","status":"FILLED","createdTime":1700000000000}})",
    R"({"type":"LADDER","body":[{"orderBookSymbol":{"symbol":"AAPL","modelFilter":"ORDER"},"bids":[{"price":190.1,"size":300}]}]}|)"
    R"({"type":"TIME_AND_SALE","body":[{"symbol":"AAPL","list":[{"time":1700000003000,"price":190.13,"size":100}]}]}|)"
    R"({"type":"HEARTBEAT_NEWS","body":{"x":1}})",
    R"({"type":"MESSAGE","body":[{"messageCategory":"TRADE_LOG","parametersTO":{"orderStatus":"REJECTED",)"
    R"("rejectReason":"Insufficient buying power","symbol":"MSFT","orderCode":"OC-2"}}]})",
};

// All frames go into one AppState in order, and nothing but the events is checked until the last
// frame is through. Each expectation below therefore shows the net effect of the whole burst,
// including that later or broken envelopes left earlier values alone.
TEST(RecordedSession, BuildsTheSnapshotFromTheFirstBurst) {
  testing::DebugLines debug(/*enabled=*/false);
  // Has to stand before the loop, because the rejection line is written while the frames are being
  // handled. Debug lines are off so that the captured text can be compared whole.
  testing::StderrCapture err;
  core::AppState state;
  std::optional<std::string> tracking_id;
  std::size_t depth_events = 0;
  std::size_t trades = 0;
  for (const char* frame : kFrames) {
    WsFrame parsed = parse_ws_frame(frame);
    // The first id wins. Just the opening frame carries one here, and frames without one must not
    // clear it.
    if (parsed.tracking_id && !tracking_id) tracking_id = parsed.tracking_id;
    for (DxMessage& message : parsed.messages) {
      // Into_events() is called on an rvalue, so the message is given up here and must not be read
      // after this loop.
      for (core::BrokerEvent& event : std::move(message).into_events()) {
        // Both counts are taken before apply_event, since the event is moved from there. The bool
        // adds 0 or 1.
        depth_events += event.is<core::BrokerEvent::MarketDepth>();
        trades += event.is<core::BrokerEvent::Trade>();
        state.apply_event(std::move(event));
      }
    }
  }
  // The text comes from the TRADE_LOG message in the last frame. Comparing for equality also
  // proves that the cut-off QUOTE envelope, the bad bid and the unknown HEARTBEAT_NEWS type print
  // nothing while debug lines are off.
  EXPECT_EQ(err.text(), "[ws] ORDER REJECTED: symbol=MSFT reason=Insufficient buying power\n");

  EXPECT_EQ(tracking_id, "3b7c2e0a-5d7f-4c1e-9a0b-1f2e3d4c5b6a");
  EXPECT_EQ(depth_events, 1u);
  // The frames hold one TRADE quote and one TIME_AND_SALE print, yet the count is one, so the two
  // cannot both become Trade events.
  EXPECT_EQ(trades, 1u);

  ASSERT_TRUE(state.current_account);
  EXPECT_EQ(state.current_account->id, "D1");
  ASSERT_EQ(state.accounts.size(), 2u);
  // The server sent this id as the number 2002; it is kept as text, the same form that keys
  // metrics_cache below. The index relies on the accounts keeping the order of availableAccounts.
  EXPECT_EQ(state.accounts[1].id, "2002");
  EXPECT_EQ(state.accounts[1].paperMoney, false);

  ASSERT_TRUE(state.metrics);
  EXPECT_EQ(state.metrics->equity, 25000.5);  // the other account's metrics are only cached
  // The same allMetrics object holds unknownMetric with the text "n/a", which must not cost the
  // known metrics beside it.
  EXPECT_EQ(state.metrics->stockBuyingPower, 100000.0);
  EXPECT_EQ(state.metrics_cache.at("2002").equity, 1.0);

  // Still two: the rejection message for OC-2 changes an existing order and adds none.
  ASSERT_EQ(state.orders.size(), 2u);
  const core::Order& sell = state.orders[0];
  EXPECT_EQ(sell.orderId, "5001");
  EXPECT_EQ(sell.account, "D1");
  // Order 5001 has no plain instrument field, so the symbol comes from the key of its instruments
  // object, {"AAPL":{}}. Order 5002 uses the plain field.
  EXPECT_EQ(sell.instrument, "AAPL");
  // No side was sent for this order; the negative quantity, -10, makes it a sell. The quantity
  // keeps its sign, as the JSON at the end shows.
  EXPECT_EQ(sell.side, "SELL");
  EXPECT_EQ(sell.tif, "DAY");
  // Made from createdTime 1700000000123: the last 123 milliseconds are dropped, not rounded or
  // shown.
  EXPECT_EQ(sell.issueTime, "2023-11-14T22:13:20Z");
  // The order itself came without a reason. The later message names both its code OC-2 and its
  // symbol MSFT, and the first order's reason stays null.
  EXPECT_EQ(state.orders[1].rejectReason, "Insufficient buying power");

  ASSERT_EQ(state.positions.size(), 1u);
  EXPECT_EQ(state.positions[0].symbol, "AAPL");  // taken from the instrument with id 101
  EXPECT_EQ(state.positions[0].positionKey->positionCode, "PC1");

  ASSERT_EQ(state.instruments.size(), 2u);
  // MSFT came as a positional row, ["102","MSFT",null,"STOCK"], while AAPL came as an object with
  // a repeated key inside extra. Both forms must load from one list.
  EXPECT_EQ(state.instruments[1].symbol, "MSFT");

  // QUOTE, then TRADE: the trade replaces last and adds volume and its time, bid and ask stay; the bad quote
  // and the summary change nothing.
  ASSERT_EQ(state.prices.size(), 1u);
  const core::PriceQuote& aapl = state.prices.at("AAPL");
  EXPECT_EQ(aapl.bid, 190.1);
  EXPECT_EQ(aapl.ask, 190.2);
  EXPECT_EQ(aapl.last, 190.12);
  // The quote's time, 1700000001000, gives way to the trade's. The TIME_AND_SALE print that
  // follows, 190.13 at 1700000003000, moves neither this nor last.
  EXPECT_EQ(aapl.timestamp, 1700000002000);
  EXPECT_EQ(aapl.volume, 1200);

  EXPECT_TRUE(state.has_default_order_route());
  // Keyed by account, then by instrument type. USER_SETTINGS and CMEG_DEFAULT_BROKERAGE_ROUTING
  // both give SMART for D1 STOCK, so the value alone does not tell which of them filled the map.
  EXPECT_EQ(state.default_routes.at("D1").at("STOCK"), "SMART");
  EXPECT_EQ(state.short_locate_destinations, (std::vector<std::string>{"LOC1", "LOC2"}));

  // The order's offer, then the status update for the same id: one request, accepted, its offer replaced
  // by the update's (which carries none).
  ASSERT_EQ(state.short_locate_requests.size(), 1u);
  const core::ShortLocateRequest& locate = state.short_locate_requests[0];
  // The order carries the number 77 and the status update the text "77"; both must come to the
  // same id, or there would be two requests.
  EXPECT_EQ(locate.id, "77");
  EXPECT_EQ(locate.status, core::ShortLocateStatus::Accepted);
  EXPECT_EQ(locate.createdAt, "2023-11-14T22:13:20Z");
  EXPECT_FALSE(locate.quote);

  // And the whole snapshot the front end would receive.
  EXPECT_EQ(core::to_json_text(state.orders[0]),
            R"({"account":"D1","orderId":"5001","orderCode":"OC-1","version":null,"clientOrderId":null,)"
            R"("actionCode":null,"legCount":null,"type":null,"instrument":"AAPL","status":"WORKING","finalStatus":null,)"
            R"("side":"SELL","tif":"DAY","legs":null,"issueTime":"2023-11-14T22:13:20Z","transactionTime":null,)"
            R"("orderChainId":null,"quantity":-10.0,"limitPrice":190.5,"averagePrice":null,"filledQuantity":null,)"
            R"("remainingQuantity":null,"rejectReason":null,"timeInForce":"DAY"})");
}

}  // namespace
}  // namespace orvane::dxtrade
