/*
 * Checks how decoded L2 messages are turned into records on the market-data channels, and when a
 * dispatch tells its caller to end the session. A test passes a message to the fixture, which runs
 * the dispatch as a coroutine on its own io_context and hands back the returned bool, where true
 * means the session should end. The records are then read from the receiving side of the same
 * channels. Nothing runs in the background: a dispatch advances only while the test drives the
 * io_context, which lets the last test catch one halfway, waiting for room.
 */
#include "depthscope/clients/l2_dispatch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "msgpack_value.hpp"
#include "printers.hpp"

namespace orvane::depthscope {
namespace {

// Takes what is already queued and never waits. The loop tests the outer result of try_recv(), so
// an empty contract-info record would still be kept and would not end it.
template <class T>
std::vector<T> drain(Receiver<T>& rx) {
  std::vector<T> out;
  for (auto r = rx.try_recv(); r; r = rx.try_recv()) out.push_back(std::move(*r));
  return out;
}

class Dispatch : public testing::Test {
 protected:
  // Starts one dispatch on the test's own executor; `result` is set once it has returned.
  void start(L2Message message) {
    // Clearing the old result keeps a dispatch that never finishes from looking finished with the
    // value of the one before.
    result.reset();
    boost::asio::co_spawn(io,
                          dispatch_envelope(std::move(message), client.depth_tx, client.trade_tx, client.rt_volume_tx,
                                            client.contract_info_tx, client.depth_status_tx, client.luld_tx),
                          [this](std::exception_ptr e, bool r) {
                            // Rethrowing from the completion handler carries the exception out of
                            // io.run() and into the test that called it.
                            if (e) std::rethrow_exception(e);
                            result = r;
                          });
  }
  bool run(L2Message message) {
    start(std::move(message));
    // An io_context that has run out of work stays stopped, and without the restart the second
    // run() of a test would return at once with its dispatch untouched.
    io.restart();
    io.run();
    EXPECT_TRUE(result.has_value());
    return result.value_or(false);
  }

  std::pair<MarketDataHandle, ClientChannels> channels = create_market_data_channels();
  // These references point into the pair, so assigning a new pair to `channels` renews both ends
  // and the names stay valid.
  MarketDataHandle& app = channels.first;
  ClientChannels& client = channels.second;
  boost::asio::io_context io;
  std::optional<bool> result;
};

// Goes from packed bytes through the decoder to the channel, so the field names and the dispatch
// are tested together. Operation 1 comes out as an update.
TEST_F(Dispatch, DecodedDepthFrameBecomesOneDepthUpdate) {
  const std::string bytes = test::packed(test::Map{{"seq", 7u},
                                                   {"type", "depth"},
                                                   {"symbol", "AAPL"},
                                                   {"position", 0},
                                                   {"operation", 1},
                                                   {"side", "bid"},
                                                   {"price", 10.5},
                                                   {"size", 200},
                                                   {"exchange", "NSDQ"}});
  auto envelope = decode_l2_frame(test::as_bytes(bytes));
  ASSERT_TRUE(envelope.has_value()) << envelope.error().message;
  EXPECT_FALSE(run(std::move(envelope->body)));
  EXPECT_EQ(drain(app.depth_rx),
            (std::vector<DepthUpdate>{{0, BookSide::Bid, DepthOperation::Update, 10.5, 200, "NSDQ"}}));
}

// The side is compared exactly: "BID", "Bid", " bid" and an empty text all count as asks.
// Operation 0 inserts, 2 deletes and other numbers update.
TEST_F(Dispatch, SideAndOperationFollowTheirTexts) {
  struct Case {
    const char* side;
    std::int32_t operation;
    BookSide want_side;
    DepthOperation want_operation;
  };
  const Case cases[] = {
      {"bid", 0, BookSide::Bid, DepthOperation::Insert},  {"bid", 2, BookSide::Bid, DepthOperation::Delete},
      {"BID", 1, BookSide::Ask, DepthOperation::Update},  {"Bid", 5, BookSide::Ask, DepthOperation::Update},
      {"ask", -1, BookSide::Ask, DepthOperation::Update}, {" bid", 3, BookSide::Ask, DepthOperation::Update},
      {"", 0, BookSide::Ask, DepthOperation::Insert},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(run(L2Depth{"X", 4, c.operation, c.side, 1.0, 10, "E"}));
    const auto got = drain(app.depth_rx);
    ASSERT_EQ(got.size(), 1U);
    EXPECT_EQ(got[0].side, c.want_side) << '"' << c.side << '"';
    EXPECT_EQ(got[0].operation, c.want_operation) << c.operation;
  }
}

// All messages are sent before any channel is read, so the empty depth channel at the end shows
// that none of them strayed there. The symbol is dropped from each record, and so is the last
// field of the LULD message.
TEST_F(Dispatch, EveryKindReachesItsOwnChannel) {
  EXPECT_FALSE(run(L2Trade{"X", "09:30:00", 10.5, 100, "ARCA"}));
  EXPECT_FALSE(run(L2RtVolume{"X", 5000.0, 10.1}));
  EXPECT_FALSE(run(L2ContractInfo{"X", "Example Corp", "Tech", "Software"}));
  EXPECT_FALSE(run(L2DepthStatus{"X", "Depth subscribed"}));
  EXPECT_FALSE(run(L2Luld{"X", 11.0, 9.0, "A"}));

  EXPECT_EQ(drain(app.trade_rx), (std::vector<TradeTick>{{"09:30:00", 10.5, 100, "ARCA"}}));
  EXPECT_EQ(drain(app.rt_volume_rx), (std::vector<RtVolume>{{5000.0, 10.1}}));
  EXPECT_EQ(drain(app.contract_info_rx),
            (std::vector<std::optional<ContractInfo>>{ContractInfo{"Example Corp", "Tech", "Software"}}));
  EXPECT_EQ(drain(app.depth_status_rx), (std::vector<std::string>{"Depth subscribed"}));
  EXPECT_EQ(drain(app.luld_rx), (std::vector<LuldBands>{{11.0, 9.0}}));
  EXPECT_TRUE(drain(app.depth_rx).empty());
}

// The list an entry stands in decides only its place in the order. The "ask" inside the bids
// therefore goes out second but remains an ask.
TEST_F(Dispatch, SnapshotSendsBidsThenAsksAsInsertsWithEachEntrysOwnSide) {
  EXPECT_FALSE(
      run(L2Snapshot{"X", {{0, "bid", 10.0, 100, "A"}, {1, "ask", 9.99, 50, "B"}}, {{0, "ask", 10.01, 70, ""}}}));
  EXPECT_EQ(drain(app.depth_rx), (std::vector<DepthUpdate>{
                                     {0, BookSide::Bid, DepthOperation::Insert, 10.0, 100, "A"},
                                     {1, BookSide::Ask, DepthOperation::Insert, 9.99, 50, "B"},
                                     {0, BookSide::Ask, DepthOperation::Insert, 10.01, 70, ""},
                                 }));
}

TEST_F(Dispatch, GoneReceiverEndsTheSessionOnlyForDepthTradesAndVolume) {
  struct Case {
    const char* name;
    L2Message message;
    // Each case destroys a single receiver by overwriting it with an empty one; the lambdas
    // capture nothing, so they convert to plain function pointers.
    void (*drop)(MarketDataHandle&);
    bool ends_session;
  };
  // The snapshot writes to the same channel as a depth message, yet with that receiver gone it
  // must return false where the depth message returns true.
  const L2Snapshot snapshot{"X", {{0, "bid", 1.0, 1, ""}, {1, "bid", 1.0, 1, ""}}, {{0, "ask", 2.0, 1, ""}}};
  const Case cases[] = {
      {"depth", L2Depth{"X", 0, 0, "bid", 1.0, 1, ""}, [](MarketDataHandle& h) { h.depth_rx = {}; }, true},
      {"trade", L2Trade{"X", "t", 1.0, 1, ""}, [](MarketDataHandle& h) { h.trade_rx = {}; }, true},
      {"rt_volume", L2RtVolume{"X", 1.0, 1.0}, [](MarketDataHandle& h) { h.rt_volume_rx = {}; }, true},
      {"contract_info", L2ContractInfo{"X", "a", "b", "c"}, [](MarketDataHandle& h) { h.contract_info_rx = {}; },
       false},
      {"depth_status", L2DepthStatus{"X", "m"}, [](MarketDataHandle& h) { h.depth_status_rx = {}; }, false},
      {"luld", L2Luld{"X", 1.0, 0.5, std::nullopt}, [](MarketDataHandle& h) { h.luld_rx = {}; }, false},
      {"snapshot", snapshot, [](MarketDataHandle& h) { h.depth_rx = {}; }, false},
  };
  for (const Case& c : cases) {
    // New channels for each case bring back the receiver the previous case dropped, so only one is
    // missing at a time.
    channels = create_market_data_channels();
    c.drop(app);
    EXPECT_EQ(run(c.message), c.ends_session) << c.name;
  }
}

TEST_F(Dispatch, FullDepthChannelHoldsTheSenderBackAndLosesNothing) {
  // Fills the channel exactly to its capacity; each of these dispatches still finds room and
  // finishes within run().
  for (std::int32_t i = 0; i < static_cast<std::int32_t>(kDepthCapacity); ++i) {
    ASSERT_FALSE(run(L2Depth{"X", i, 0, "bid", 1.0, 1, ""}));
  }
  // Only start() is used here, because run() expects the dispatch to have finished, and this one
  // must not.
  start(L2Depth{"X", 1000, 0, "bid", 1.0, 1, ""});
  io.restart();
  // poll() runs what is ready and returns, so the test can look at the dispatch while it is held
  // back.
  io.poll();
  EXPECT_FALSE(result.has_value()) << "the 1001st update must wait for room";

  // Taking one record frees one place, which is all the waiting dispatch needs to finish in the
  // run below.
  auto first = app.depth_rx.try_recv();
  ASSERT_TRUE(first.has_value());
  io.restart();
  io.run();
  ASSERT_EQ(result, false);

  const auto rest = drain(app.depth_rx);
  // One record was taken and the held one added, so the channel is full again. The positions run
  // from 1 to 1000 without a gap, with the held update last, so waiting neither lost nor reordered
  // anything.
  ASSERT_EQ(rest.size(), kDepthCapacity);
  EXPECT_EQ(first->position, 0);
  for (std::size_t i = 0; i < rest.size(); ++i) EXPECT_EQ(rest[i].position, static_cast<std::int32_t>(i + 1));
}

}  // namespace
}  // namespace orvane::depthscope
