/*
 * Pins down how events wait for a page and leave in batches. A push stores an event and says
 * whether the caller must schedule a flush; take_batch hands over what waits, provided the page is
 * ready. The tests follow that cycle through a page not yet ready, a new document, states that
 * replace their older selves, a full queue and a flush that finds no one to take the batch.
 */
#include "webview/event_queue.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orvane::platform::webview {
namespace {

// The events of one batch, as the text between its brackets.
std::string batch_of(const std::optional<std::string>& batch) {
  // A missing batch reads as "(none)", so a failed comparison shows it as such instead of reading
  // an empty optional.
  if (!batch) return "(none)";
  return batch->substr(1, batch->size() - 2);
}

EventQueue plain_queue(std::size_t limit) {
  return EventQueue(limit, {});
}

// Events are named by their detail here: "s" for a state, "t" for a trade; the detail is what the page gets.
EventQueue::Queued push(EventQueue& queue, std::string detail, std::string_view target = "main") {
  // The event's name is the detail up to its first digit, so "s1" and "s2" are two emissions of
  // the event "s".
  const std::string event = detail.substr(0, detail.find_first_of("0123456789"));
  return queue.push(event, target, detail);
}

TEST(EventQueue, EventsBeforeReadyWaitAndArriveInOrderInOneBatch) {
  EventQueue queue = plain_queue(10);
  EXPECT_FALSE(push(queue, "1").schedule_flush);
  EXPECT_FALSE(push(queue, "2").schedule_flush);
  EXPECT_EQ(queue.take_batch(), std::nullopt) << "nothing goes to a page that does not listen";

  // True means that events are waiting and the caller must schedule a flush, as the pushes before
  // it asked for none.
  EXPECT_TRUE(queue.set_ready());
  EXPECT_EQ(batch_of(queue.take_batch()), "1,2");
  EXPECT_EQ(queue.take_batch(), std::nullopt) << "delivered once";
}

TEST(EventQueue, AListeningPageGetsOneFlushPerBatch) {
  EventQueue queue = plain_queue(10);
  EXPECT_FALSE(queue.set_ready()) << "nothing waits";
  EXPECT_TRUE(push(queue, "1").schedule_flush);
  EXPECT_FALSE(push(queue, "2").schedule_flush) << "the flush already scheduled takes it along";
  EXPECT_FALSE(queue.set_ready()) << "a second ready while a flush is scheduled";
  EXPECT_EQ(batch_of(queue.take_batch()), "1,2");
  // Taking the batch ended the scheduled flush, so the next event has to ask for a new one.
  EXPECT_TRUE(push(queue, "3").schedule_flush);
}

TEST(EventQueue, ANewDocumentHoldsEventsUntilItIsReadyAgain) {
  EventQueue queue = plain_queue(10);
  queue.set_ready();
  push(queue, "1");
  queue.set_not_ready();
  EXPECT_EQ(queue.take_batch(), std::nullopt);
  EXPECT_FALSE(push(queue, "2").schedule_flush);
  // The flush asked for by "1" no longer counts once the page is not ready; if it did, this would
  // be false and both events would be left waiting.
  EXPECT_TRUE(queue.set_ready());
  EXPECT_EQ(batch_of(queue.take_batch()), "1,2");
}

TEST(EventQueue, AWholeStateKeepsOnlyItsNewestWhereItWasEmittedAndEverythingElseStays) {
  struct Row {
    const char* what;
    std::vector<std::pair<std::string, std::string>> pushes;  // detail, target
    std::string delivered;
  };
  // In the first row s2 removes s1 and joins the end behind t1, then s3 does the same to s2 behind
  // t2, leaving t1,t2,s3. An event replaces an older one only if both name and target match.
  const std::vector<Row> rows = {
      {"the newest state goes where it was emitted, after the trades before it",
       {{"s1", "main"}, {"t1", "main"}, {"s2", "main"}, {"t2", "main"}, {"s3", "main"}},
       "t1,t2,s3"},
      {"a status before a state stays before it",
       {{"c1", "main"}, {"s1", "main"}, {"c2", "main"}, {"s2", "main"}},
       "c2,s2"},
      {"the same state addressed to two windows is two states",
       {{"s1", "main"}, {"s2", ""}, {"s3", "main"}, {"s4", ""}},
       "s3,s4"},
      {"events that do not replace are all kept", {{"t1", "main"}, {"t2", "main"}, {"t3", "main"}}, "t1,t2,t3"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EventQueue queue(100, {"s", "c"});
    for (const auto& [detail, target] : row.pushes) push(queue, detail, target);
    queue.set_ready();
    EXPECT_EQ(batch_of(queue.take_batch()), row.delivered);
  }
}

TEST(EventQueue, AStateDeliveredIsNotReplacedByTheNextOne) {
  EventQueue queue(100, {"s"});
  queue.set_ready();
  push(queue, "s1");
  EXPECT_EQ(batch_of(queue.take_batch()), "s1");
  // s1 has already left the queue, so s2 has nothing to replace; s3 then replaces s2.
  push(queue, "s2");
  push(queue, "s3");
  EXPECT_EQ(batch_of(queue.take_batch()), "s3");
}

TEST(EventQueue, PastTheLimitTheOldestGoAndTheLossIsCountedByName) {
  // With room for three, t2 pushes out s1, t3 pushes out t1 and s2 pushes out u1, which leaves
  // t2,t3,s2 and one loss for each name.
  EventQueue queue(3, {"s"});
  EXPECT_FALSE(push(queue, "s1").first_dropped);
  EXPECT_FALSE(push(queue, "t1").first_dropped);
  EXPECT_FALSE(push(queue, "u1").first_dropped);
  EXPECT_EQ(push(queue, "t2").first_dropped, "s") << "the first loss names its event";
  EXPECT_EQ(push(queue, "t3").first_dropped, std::nullopt) << "told once per delivery";
  push(queue, "s2");  // the dropped state's place is gone: this one only queues
  queue.set_ready();
  EXPECT_EQ(batch_of(queue.take_batch()), "t2,t3,s2");
  using Losses = std::vector<std::pair<std::string, std::size_t>>;
  EXPECT_EQ(queue.take_losses(), (Losses{{"s", 1}, {"t", 1}, {"u", 1}}));
  EXPECT_EQ(queue.take_losses(), Losses{}) << "counted afresh";

  // The batch taken above rearmed the notice: t4 to t6 fill the queue again, and t7 pushes out t4
  // and names it.
  queue.set_not_ready();
  push(queue, "t4");
  push(queue, "t5");
  push(queue, "t6");
  EXPECT_EQ(push(queue, "t7").first_dropped, "t") << "told again after a delivery";
}

TEST(EventQueue, ABatchIsTheJsonArrayOfTheDetailsAndAFlushWithNoOneToTakeItKeepsThem) {
  EventQueue queue = plain_queue(10);
  queue.set_ready();
  EXPECT_TRUE(queue.push("a", "", R"({"event":"a"})").schedule_flush);
  // Stands for a flush that ran while the page had no request open: "a" stays queued, and the next
  // push must ask for a flush again.
  queue.flush_deferred();
  EXPECT_TRUE(queue.push("b", "", R"({"event":"b"})").schedule_flush) << "the deferred flush is scheduled again";
  EXPECT_EQ(queue.take_batch(), R"([{"event":"a"},{"event":"b"}])");
}

}  // namespace
}  // namespace orvane::platform::webview
