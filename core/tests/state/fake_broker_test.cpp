// The fake broker is what the trading-command and market-depth tests stand on: its stream must behave like
// a real client's channel (ordered, closes when the sender goes, never hangs after disconnect).
#include "testkit/fake_broker.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "testkit/eventually.hpp"

namespace orvane::testkit {
namespace {

using namespace std::chrono_literals;
using Op = FakeBroker::Op;

// std::get throws if the event is of another kind, so a wrong event fails the test rather than
// giving a wrong symbol.
std::string symbol_of(const core::BrokerEvent& e) { return std::get<core::BrokerEvent::PriceUpdate>(e.kind).quote.symbol; }

TEST(FakeBroker, RecordsCallsWithTheirArgumentsAndScriptedAnswers) {
  auto broker = std::make_shared<FakeBroker>();
  broker->set_confirmation(Op::PlaceOrder, "Order placed: 123");
  // Applies to one call: the first cancel below answers the 404, the second is back to the default
  // "ok".
  broker->fail_next(Op::CancelOrder, core::CoreError::http("404"));

  const core::OrderRequest order{"AAPL", "BUY", "LIMIT", 100, 1.5, std::nullopt, "DAY", "CLOSING", std::nullopt};
  EXPECT_EQ(broker->place_order(order).value(), "Order placed: 123");
  EXPECT_EQ(broker->cancel_order("A1", "chain").error().to_string(), "HTTP error: 404");
  EXPECT_EQ(broker->cancel_order("A1", "chain").value(), "ok");
  EXPECT_TRUE(broker->subscribe_depth({}, {"MSFT"}));

  // Unlike fail_next, this failure stays until succeed() is called, hence the two failing calls in
  // a row.
  broker->fail(Op::GetPositions, core::CoreError::config("down"));
  EXPECT_FALSE(broker->get_positions());
  EXPECT_FALSE(broker->get_positions());
  broker->succeed(Op::GetPositions);
  EXPECT_TRUE(broker->get_positions());

  const auto place = broker->calls_of(Op::PlaceOrder);
  ASSERT_EQ(place.size(), 1u);
  // Arguments are recorded as text: 100 becomes "100", 1.5 becomes "1.5" and an absent optional
  // becomes "none".
  EXPECT_EQ(place[0].args,
            (std::vector<std::string>{"AAPL", "BUY", "LIMIT", "100", "1.5", "none", "DAY", "CLOSING", "none"}));
  EXPECT_EQ(broker->calls_of(Op::SubscribeDepth)[0].args, (std::vector<std::string>{"[]", "[MSFT]"}));
  // Failed calls count as well: one failed and one good cancel make 2, two failed and one good
  // positions call make 3.
  EXPECT_EQ(broker->count(Op::CancelOrder), 2u);
  EXPECT_EQ(broker->count(Op::GetPositions), 3u);
}

TEST(FakeBroker, StreamDeliversPushedEventsInOrderAndClosesWhenTheSenderGoes) {
  auto broker = std::make_shared<FakeBroker>();
  auto connection = broker->connection();
  // Pushed before the stream starts, so the event has to wait in the channel and come out first.
  ASSERT_TRUE(broker->push(core::BrokerEvent::PriceUpdate{core::PriceQuote{"EARLY"}}));

  auto started = connection.stream->start();
  ASSERT_TRUE(started);
  EXPECT_FALSE(connection.stream->start());  // once per connection
  auto& events = started->events;

  // Closing right after the last push checks that events still queued are delivered before the
  // receiver sees Closed.
  std::thread producer([&] {
    for (int i = 0; i < 100; ++i) broker->push(core::BrokerEvent::PriceUpdate{core::PriceQuote{std::to_string(i)}});
    broker->close_stream();
  });
  EXPECT_EQ(symbol_of(events.blocking_recv_for(1s).value()), "EARLY");
  for (int i = 0; i < 100; ++i) EXPECT_EQ(symbol_of(events.blocking_recv_for(1s).value()), std::to_string(i));
  producer.join();
  EXPECT_EQ(events.blocking_recv_for(1s).error(), runtime::RecvError::Closed);
  // With the sender gone, push reports false instead of queueing.
  EXPECT_FALSE(broker->push(core::BrokerEvent::Tick{}));
}

TEST(FakeBroker, FailingStartAnswersTheError) {
  auto broker = std::make_shared<FakeBroker>();
  broker->fail_stream_start(core::CoreError::websocket("refused"));
  auto started = broker->stream()->start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().to_string(), "WebSocket error: refused");
  EXPECT_TRUE(broker->stream()->start());  // the next connection's stream starts
}

TEST(FakeBroker, DisconnectEndsTheStreamAndReleasesHeldCalls) {
  auto broker = std::make_shared<FakeBroker>();
  auto started = broker->stream()->start();
  ASSERT_TRUE(started);
  broker->hold(Op::GetOrders);
  std::optional<bool> answered;
  std::thread job([&] { answered = broker->get_orders().has_value(); });
  // The fake counts a call before holding it, so a count of 1 shows the job is inside get_orders.
  // Without this wait, the next check could pass merely because the thread had not started.
  ASSERT_TRUE(eventually([&] { return broker->count(Op::GetOrders) == 1; }));
  EXPECT_FALSE(answered);

  // Must come before join(): the held call returns only once it is released, and the join would
  // otherwise wait forever.
  broker->disconnect();
  job.join();
  EXPECT_EQ(answered, true);
  EXPECT_EQ(started->events.blocking_recv_for(1s).error(), runtime::RecvError::Closed);
  // Still usable afterwards: answers, never hangs.
  EXPECT_TRUE(broker->switch_account("A2"));
  EXPECT_TRUE(broker->disconnected());
}

}  // namespace
}  // namespace orvane::testkit
