// The symbol's subscriptions on the fake gateway: what reaches each channel, the fallback from tick-by-tick
// to RT Volume, the re-subscription 2 s after a stream ends, and how the tasks end.
#include "depthscope/clients/ibkr_market_data.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "depthscope/book_reset.hpp"
#include "ibkr_test_support.hpp"
#include "testkit/eventually.hpp"
#include "testkit/tws/gateway_messages.hpp"

namespace orvane::depthscope {
namespace {

using namespace std::chrono_literals;
using test::IbkrLog;
using test::next;
using testing::HasSubstr;
using testkit::eventually;
using testkit::tws::FakeTwsGateway;
using testkit::tws::FakeTwsSession;
using testkit::tws::MarketDataGateway;
using testkit::tws::Fields;

const std::string kSymbol = "AAPL";

using test::kNoInfo;

// An empty optional, which is what a closed channel yields, does not count as a reset.
bool is_reset(const std::optional<DepthUpdate>& u) { return u && is_book_reset(*u); }

// Keeps the stop sender alive next to the data. Dropping the sender acts as a stop for the task
// that releases the connection, so a test that let it go early would set that off.
struct Session {
  runtime::WatchSender<bool> stop;
  IbkrMarketData data;
};

// Connects to the fake gateway and starts the subscriptions for kSymbol. A failed start is
// recorded with EXPECT, because ASSERT needs a function returning void; the caller then gets an
// empty IbkrMarketData.
Session start(runtime::Runtime& rt, MarketDataGateway& gw, MarketDataLevel level, std::uint32_t rows = 10) {
  auto [stop_tx, stop_rx] = runtime::watch_channel(false);
  ClientConfig config;
  config.ibkr_host = "127.0.0.1";
  config.ibkr_port = gw.port();
  config.depth_rows = rows;
  auto started = rt.block_on(start_ibkr_market_data(rt, kSymbol, config, stop_rx, level));
  EXPECT_TRUE(started) << (started ? "" : started.error().text);
  return Session{std::move(stop_tx), started ? std::move(*started) : IbkrMarketData{}};
}

// One gateway and runtime per test, the log read from the start.
class IbkrSubscriptions : public testing::Test {
 protected:
  Session start_at(MarketDataLevel level, std::uint32_t rows = 10) { return start(rt, gw, level, rows); }

  // Members are built in this order and destroyed in reverse, so the log is in place before a task
  // can run and outlives the runtime. A test's Session is a local and goes before all of them.
  IbkrLog log;
  runtime::Runtime rt;
  MarketDataGateway gw;  // last, so gone first: the tasks' streams end before the runtime waits for them
};

// Requests are picked out by their first field: "10" is market depth, "97" tick-by-tick, "1"
// market data with RT Volume and "9" contract details. Replies carry the id of the request they
// answer, which is why the ids are read first.
TEST_F(IbkrSubscriptions, Level2RecordsReachTheirChannels) {
  auto s = start_at(MarketDataLevel::L2, 12);

  const auto depth = gw.request("10");
  ASSERT_TRUE(depth);
  // The stock on SMART in dollars, the rows asked for, smart depth on.
  EXPECT_EQ((*depth)[4], kSymbol);
  EXPECT_EQ((*depth)[5], "STK");
  EXPECT_EQ((*depth)[10], "SMART");
  EXPECT_EQ((*depth)[12], "USD");
  EXPECT_EQ((*depth)[15], "12");
  EXPECT_EQ((*depth)[16], "1");
  const auto depth_id = test::request_id(*depth);
  const auto ticks = gw.request("97");
  ASSERT_TRUE(ticks);
  EXPECT_THAT(*ticks, testing::Contains("AllLast"));
  const auto mkt = gw.request("1");
  ASSERT_TRUE(mkt);
  EXPECT_THAT(*mkt, testing::Contains("233"));
  const auto details_id = gw.id_of("9");

  // After the id come position, operation and side: 0, 0, 1 is an insert on the bid at position 0,
  // while operation 2 below deletes it. The L2 row names its exchange after the position, and its
  // size of 200.5 arrives as 200.
  gw.send(test::depth_row(depth_id, 0, 0, 1, "189.50", "300"));
  gw.send(testkit::tws::error_message(depth_id, "2152", "Exchanges - Depth: IEX; Top: BYX"));
  gw.send(test::depth_row_l2(depth_id, 1, "ARCA", 1, 0, "189.60", "200.5"));
  // Neither the notice nor the error puts anything on the depth channel or ends the stream: both
  // are logged, and the delete sent afterwards still arrives.
  gw.send(testkit::tws::error_message(depth_id, "317", "Market depth data has been RESET"));
  gw.send(test::depth_row(depth_id, 0, 2, 1, "189.50", "0"));
  // The reset precedes the first row, so a reader starts from an empty book.
  EXPECT_TRUE(is_reset(next(s.data.depth_rx)));
  EXPECT_EQ(next(s.data.depth_rx), (DepthUpdate{0, BookSide::Bid, DepthOperation::Insert, 189.5, 300, ""}));
  EXPECT_EQ(next(s.data.depth_rx), (DepthUpdate{1, BookSide::Ask, DepthOperation::Update, 189.6, 200, "ARCA"}));
  EXPECT_EQ(next(s.data.depth_rx), (DepthUpdate{0, BookSide::Bid, DepthOperation::Delete, 189.5, 0, ""}));
  EXPECT_TRUE(log.has("warning Depth notice for AAPL: Exchanges - Depth: IEX; Top: BYX"));
  EXPECT_TRUE(log.has("warning Depth error for AAPL: TWS error 317: Market depth data has been RESET"));

  // The time is in epoch seconds: 1765893787 is 50587 s past midnight UTC, which gives 14:03:07.
  gw.send(test::all_last(test::request_id(*ticks), "1765893787", "189.52", "100", "NASDAQ"));
  EXPECT_EQ(next(s.data.trade_rx), (TradeTick{"14:03:07", 189.52, 100, "NASDAQ"}));

  const auto mkt_id = test::request_id(*mkt);
  // Size tick 8 counts in hundreds, so "5" becomes a volume of 500. Size tick 0 and the print with
  // four fields below yield nothing, so five messages make three updates; a full print passes on
  // its fifth field, 12.43.
  gw.send(test::tick_size(mkt_id, 8, "5"));
  gw.send(test::tick_size(mkt_id, 0, "7"));
  gw.send(test::tick_string(mkt_id, 48, "12.50;300;0;450;12.43;true"));
  gw.send(test::tick_string(mkt_id, 48, "12.50;300;0;450"));
  gw.send(test::tick_string(mkt_id, 48, "12.60;100;0;550;12.44;true"));
  EXPECT_EQ(next(s.data.rt_volume_rx), (RtVolume{500, 0}));
  EXPECT_EQ(next(s.data.rt_volume_rx), (RtVolume{0, 12.43}));
  EXPECT_EQ(next(s.data.rt_volume_rx), (RtVolume{0, 12.44}));
  // Tick-by-tick delivers the trades: the prints' copies of them stay off time and sales.
  EXPECT_FALSE(s.data.trade_rx.try_recv());

  gw.send(test::contract_data(details_id, kSymbol, "APPLE INC", "Technology", "Computers"));
  // Further matches for the same request are ignored: the first record is the one sent and logged.
  gw.send(test::contract_data(details_id, kSymbol, "APPLE INC (2)", "Other", "Other"));
  gw.send(test::contract_data(details_id, kSymbol, "APPLE INC (3)", "Other", "Other"));
  gw.send(test::contract_data_end(details_id));
  EXPECT_EQ(next(s.data.contract_info_rx), std::optional<ContractInfo>(ContractInfo{"APPLE INC", "Technology", "Computers"}));
  EXPECT_EQ(log.count_containing("info AAPL: "), 1u);
  EXPECT_TRUE(log.has("info AAPL: APPLE INC | Technology / Computers"));
  // The contract-details task sends once and ends.
  EXPECT_EQ(next(s.data.contract_info_rx), std::nullopt);

  for (const char* line : {"info Subscribing to market depth for AAPL (12 rows, smart_depth=true)",
                           "info Subscribing to tick-by-tick trades for AAPL", "info Subscribing to RT Volume for AAPL",
                           "info Market depth subscription active for AAPL",
                           "info Trade tick subscription active for AAPL",
                           "info RT Volume subscription active for AAPL"}) {
    EXPECT_TRUE(log.has(line)) << line;
  }
}

TEST_F(IbkrSubscriptions, Level1HasNoDepth) {
  auto s = start_at(MarketDataLevel::L1);
  // The outer optional says the channel has an answer ready, the inner empty one that it is
  // closed. Without level 2 there is no depth to wait for.
  EXPECT_EQ(s.data.depth_rx.poll(), std::optional<std::optional<DepthUpdate>>(std::optional<DepthUpdate>()));
  const auto details_id = gw.id_of("9");
  // An end with no record before it still produces a message, so a reader is not left waiting for
  // contract info.
  gw.send(test::contract_data_end(details_id));
  EXPECT_EQ(next(s.data.contract_info_rx), kNoInfo);
  EXPECT_TRUE(log.has("warning No contract details found for AAPL"));
  // Waits for the other two subscriptions to reach the gateway before counting depth requests; a
  // count taken at once could be zero merely because it came too early.
  ASSERT_TRUE(gw.request("97") && gw.request("1"));
  EXPECT_EQ(gw.count("10"), 0u);
  EXPECT_EQ(log.count_containing("market depth"), 0u);
}

TEST_F(IbkrSubscriptions, DepthSwitchedOnLaterRunsOnTheSessionsConnection) {
  auto s = start_at(MarketDataLevel::L1);
  ASSERT_TRUE(gw.request("97"));
  // Reuses the client of the running session with its own row count, and returns a channel
  // separate from the closed one in s.data.
  auto depth_rx = subscribe_market_depth(rt, s.data.client, kSymbol, 20);
  const auto depth = gw.request("10");
  ASSERT_TRUE(depth);
  EXPECT_EQ((*depth)[15], "20");
  EXPECT_TRUE(log.has("info Subscribing to market depth for AAPL (20 rows, smart_depth=true)"));
  EXPECT_TRUE(is_reset(next(depth_rx)));
  gw.send(test::depth_row(test::request_id(*depth), 0, 0, 1, "189.50", "300"));
  EXPECT_EQ(next(depth_rx), (DepthUpdate{0, BookSide::Bid, DepthOperation::Insert, 189.5, 300, ""}));
  EXPECT_EQ(gw.connections(), 1u);
}

TEST_F(IbkrSubscriptions, Error10189HandsTimeAndSalesToRtVolume) {
  auto s = start_at(MarketDataLevel::L1);
  const auto ticks_id = gw.id_of("97");
  const auto mkt_id = gw.id_of("1");
  gw.send(testkit::tws::error_message(ticks_id, "10189", "Failed to request tick-by-tick data: not supported"));
  // The print must come after the fallback is in force: while tick-by-tick holds, the RT Volume
  // task keeps a print's trade to itself.
  ASSERT_TRUE(eventually([&] {
    return log.has("warning Tick-by-tick not supported for AAPL — using RT Volume fallback for T&S");
  }));
  // The third field, the time, is empty and a print names no exchange, so the trade has both texts
  // empty. One print feeds both channels: 12.43 for volume, 12.5 and 300 for the trade.
  gw.send(test::tick_string(mkt_id, 48, "12.50;300;;450;12.43;true"));
  EXPECT_EQ(next(s.data.rt_volume_rx), (RtVolume{0, 12.43}));
  EXPECT_EQ(next(s.data.trade_rx), (TradeTick{"", 12.5, 300, ""}));
  // Error 10189 logs the fallback line alone, unlike the refusals in the next test, which log
  // their error too.
  EXPECT_EQ(log.count_containing("Trade tick error"), 0u);

  // The trade task is gone: the trade channel now closes with the RT Volume task alone.
  s.data.rt_volume_rx = {};
  // The RT Volume task learns that its reader is gone when it next has something to send. This
  // tick gives it that, and as it ends it lets go of the last trade sender.
  gw.send(test::tick_size(mkt_id, 8, "1"));
  EXPECT_EQ(next(s.data.trade_rx), std::nullopt);
  EXPECT_TRUE(log.has("debug Volume receiver dropped for AAPL"));
  EXPECT_EQ(gw.count("97"), 1u);
}

TEST_F(IbkrSubscriptions, EveryRefusalOfTickByTickHandsTimeAndSalesToRtVolume) {
  struct Case {
    const char* code;
    const char* text;
  };
  const Case cases[] = {
      {"10190", "Max number of tick-by-tick requests has been reached"},
      {"354", "Requested market data is not subscribed"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.code);
    auto s = start_at(MarketDataLevel::L1);
    // Both passes use the fixture's one gateway and log, so pass i looks for the i-th request of
    // each kind and expects counts of i + 1.
    const auto ticks_id = gw.id_of("97", i);
    const auto mkt_id = gw.id_of("1", i);
    gw.send(testkit::tws::error_message(ticks_id, c.code, c.text));
    // Counts the line instead of looking for it, since in the second pass the first pass's line is
    // already there.
    ASSERT_TRUE(eventually([&] {
      return log.count_containing("warning Tick-by-tick not supported for AAPL — using RT Volume fallback for T&S") ==
             i + 1;
    }));
    EXPECT_TRUE(log.has(fmt::format("warning Trade tick error for AAPL: TWS error {}: {}", c.code, c.text)));
    gw.send(test::tick_string(mkt_id, 48, "12.50;300;;450;12.43;true"));
    EXPECT_EQ(next(s.data.rt_volume_rx), (RtVolume{0, 12.43}));
    EXPECT_EQ(next(s.data.trade_rx), (TradeTick{"", 12.5, 300, ""}));
    // The refused request is let go at the gateway and not asked for again.
    EXPECT_EQ(gw.request("98", i), (Fields{"98", ticks_id}));
    EXPECT_EQ(gw.count("97"), i + 1);
  }
}

TEST_F(IbkrSubscriptions, AWarningOnTickByTickKeepsTheSubscription) {
  auto s = start_at(MarketDataLevel::L1);
  const auto ticks_id = gw.id_of("97");
  const auto mkt_id = gw.id_of("1");
  // Code 2176 is logged like a refusal but leaves tick-by-tick running, as the trade sent next
  // shows.
  gw.send(testkit::tws::error_message(ticks_id, "2176", "Warning: fractional share size rules"));
  gw.send(test::all_last(ticks_id, "1765875901", "10", "1", "ARCA"));
  EXPECT_EQ(next(s.data.trade_rx), (TradeTick{"09:05:01", 10, 1, "ARCA"}));
  EXPECT_TRUE(log.has("warning Trade tick error for AAPL: TWS error 2176: Warning: fractional share size rules"));
  // Tick-by-tick still delivers the trades: a print's copy stays off time and sales. The task sends a print's
  // trade before it reads the next print, so once the second print's volume is here the first's trade would be.
  gw.send(test::tick_string(mkt_id, 48, "12.50;300;0;450;12.43;true"));
  gw.send(test::tick_string(mkt_id, 48, "12.60;100;0;550;12.44;true"));
  EXPECT_EQ(next(s.data.rt_volume_rx), (RtVolume{0, 12.43}));
  EXPECT_EQ(next(s.data.rt_volume_rx), (RtVolume{0, 12.44}));
  EXPECT_FALSE(s.data.trade_rx.try_recv());
  EXPECT_EQ(log.count_containing("RT Volume fallback"), 0u);
}

TEST_F(IbkrSubscriptions, DroppedReceiversEndTheirTaskAndCancelAtTheGateway) {
  auto s = start_at(MarketDataLevel::L2);
  const auto depth_id = gw.id_of("10");
  const auto ticks_id = gw.id_of("97");
  const auto mkt_id = gw.id_of("1");
  ASSERT_TRUE(next(s.data.depth_rx));  // the reset

  s.data.depth_rx = {};
  // A dropped receiver goes unnoticed until the task tries to deliver, so a row is needed to end
  // it.
  gw.send(test::depth_row(depth_id, 0, 0, 1, "189.50", "300"));
  ASSERT_TRUE(eventually([&] { return log.has("debug Depth receiver dropped for AAPL"); }));
  // cancelMktDepth for the smart-depth request.
  EXPECT_EQ(gw.request("11"), (Fields{"11", "1", depth_id, "1"}));

  // Without a trade reader the trade task ends at its next trade; RT Volume goes on without it.
  s.data.trade_rx = {};
  gw.send(test::all_last(ticks_id, "1765893787", "189.52", "100", "NASDAQ"));
  ASSERT_TRUE(eventually([&] { return log.has("debug Trade receiver dropped for AAPL"); }));
  EXPECT_EQ(gw.request("98"), (Fields{"98", ticks_id}));
  gw.send(test::tick_string(mkt_id, 48, "12.50;300;0;450;12.43;true"));
  gw.send(test::tick_size(mkt_id, 8, "2"));
  EXPECT_EQ(next(s.data.rt_volume_rx), (RtVolume{0, 12.43}));
  // Volume still arrives after a print whose trade had no reader, so losing that reader does not
  // end the RT Volume task.
  EXPECT_EQ(next(s.data.rt_volume_rx), (RtVolume{200, 0}));
  // The market data request stays open because its volume reader is still there.
  EXPECT_EQ(gw.count("2"), 0u);  // no cancelMktData
}

TEST_F(IbkrSubscriptions, AnEndedStreamIsSubscribedAgainTwoSecondsLater) {
  auto s = start_at(MarketDataLevel::L2);
  const auto first = gw.id_of("10");
  ASSERT_TRUE(is_reset(next(s.data.depth_rx)));
  // Leaves a row at position 3 in the first book, so the reset that follows the new subscription
  // has something to clear.
  gw.send(test::depth_row(first, 3, 0, 1, "189.50", "300"));
  ASSERT_TRUE(next(s.data.depth_rx));

  // A row the client cannot read ends that subscription alone; the connection stays.
  const auto ended_at = std::chrono::steady_clock::now();
  gw.send({"12", "1", first, "not a position"});
  ASSERT_TRUE(eventually([&] { return log.has("warning Market depth stream ended for AAPL, re-subscribing in 2s..."); }));
  // Index 1 asks for the second depth request, so this waits out the pause before re-subscribing.
  const auto second = gw.id_of("10", 1);
  // The clock was read before the bad row was sent, so the full 2 s lie inside the interval; 1900
  // ms leaves some slack for timers.
  EXPECT_GE(std::chrono::steady_clock::now() - ended_at, 1900ms);
  EXPECT_NE(second, first);
  // The new subscription starts a new book before its first row.
  gw.send(test::depth_row(second, 0, 0, 0, "189.70", "100"));
  // Without this reset the row left by the old stream would remain in the reader's book, since the
  // new stream sends no delete for it.
  EXPECT_TRUE(is_reset(next(s.data.depth_rx)));
  EXPECT_EQ(next(s.data.depth_rx), (DepthUpdate{0, BookSide::Ask, DepthOperation::Insert, 189.7, 100, ""}));
  EXPECT_EQ(log.count_containing("Market depth subscription active for AAPL"), 2u);
  EXPECT_EQ(gw.connections(), 1u);
}

TEST_F(IbkrSubscriptions, ABrokenSocketEndsEveryStreamAndTheTasksEndWithTheirReaders) {
  auto s = start_at(MarketDataLevel::L2);
  // The streams must be open at the gateway before the socket goes, or the tasks would log failed
  // subscriptions instead of ended streams.
  ASSERT_TRUE(gw.request("10") && gw.request("97") && gw.request("1"));
  gw.drop_connection();
  for (const char* line : {"warning Market depth stream ended for AAPL, re-subscribing in 2s...",
                           "warning Trade tick stream ended for AAPL, re-subscribing in 2s...",
                           "warning RT Volume stream ended for AAPL, re-subscribing in 2s..."}) {
    EXPECT_TRUE(eventually([&] { return log.has(line); })) << line;
  }
  // The contract details were not answered before the drop. That request fails once and is not
  // repeated, and its reader gets the same empty result as when nothing is found.
  EXPECT_TRUE(eventually([&] { return log.count_containing("Failed to fetch contract details for AAPL: ") == 1; }));
  EXPECT_EQ(next(s.data.contract_info_rx), kNoInfo);
  // Every retry meets the closed connection until nobody reads any more.
  EXPECT_TRUE(eventually([&] {
    // Tests for more than zero because each loop may already have failed several times by the time
    // the log is read.
    return log.count_containing("warning Failed to subscribe to market depth for AAPL: ") > 0 &&
           log.count_containing("warning Failed to subscribe to trades for AAPL: ") > 0 &&
           log.count_containing("warning Failed to subscribe to RT Volume for AAPL: ") > 0;
  }));
  // The tasks are between subscriptions here, so no send can tell them that the readers are gone.
  // The retry loop checks for that itself and logs its own line.
  s.data.depth_rx = {};
  s.data.trade_rx = {};
  s.data.rt_volume_rx = {};
  for (const char* line : {"debug Depth receiver dropped for AAPL, stopping retry loop",
                           "debug Trade receiver dropped for AAPL, stopping retry loop",
                           "debug RtVolume receiver dropped for AAPL, stopping retry loop"}) {
    EXPECT_TRUE(eventually([&] { return log.has(line); })) << line;
  }
}

TEST(IbkrMarketData, TheReleaseTaskLetsGoOnStopOrWhenTheStopSignalGoes) {
  for (const bool drop_sender : {false, true}) {
    SCOPED_TRACE(drop_sender ? "stop sender dropped" : "stop raised");
    IbkrLog log;
    runtime::Runtime rt;
    MarketDataGateway gw;
    auto s = start(rt, gw, MarketDataLevel::L1);
    // With all three requests in, the subscription tasks are running and hold their shares of the
    // client. None of the requests is answered, so no task finishes and changes the count taken
    // below.
    ASSERT_TRUE(gw.request("97") && gw.request("1") && gw.request("9"));
    // A weak pointer observes the share count without adding to it.
    const std::weak_ptr<net::tws::TwsClient> watched = s.data.client;
    const auto shares = watched.use_count();
    // A value of false is a message on the stop channel but no stop. The short wait gives a wrong
    // release time to show up in the log.
    s.stop.send(false);
    EXPECT_FALSE(eventually([&] { return log.count_containing("released") > 0; }, 200ms));
    if (drop_sender) {
      // Moves the sender into a local that is destroyed at the end of this block, which drops it
      // without sending true.
      auto gone = std::move(s.stop);
    } else {
      s.stop.send(true);
    }
    EXPECT_TRUE(eventually([&] { return log.has("info IBKR direct connection released for AAPL"); }));
    // Exactly one share goes, the release task's own.
    EXPECT_EQ(watched.use_count(), shares - 1);
    EXPECT_EQ(log.count_containing("released"), 1u);
    // The session and the subscription tasks still hold the connection.
    EXPECT_TRUE(s.data.client->connected());
  }
}

TEST(IbkrMarketData, AFailedConnectStartsNothing) {
  runtime::Runtime rt;
  // The sender stays alive through the call, so the failure comes from the refused connection and
  // not from a stop.
  auto [stop_tx, stop_rx] = runtime::watch_channel(false);
  ClientConfig config;
  config.ibkr_port = static_cast<std::uint16_t>(testkit::tws::unused_port());
  // The connect error comes back from the start call itself, so the caller gets no channels to
  // read.
  auto started = rt.block_on(start_ibkr_market_data(rt, kSymbol, config, stop_rx, MarketDataLevel::L2));
  ASSERT_FALSE(started);
  EXPECT_THAT(started.error().text, HasSubstr("Connection refused"));
}

}  // namespace
}  // namespace orvane::depthscope
