#include "event_queue.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orvane::platform::webview {
namespace {

// The events of one delivery script, as the text between its brackets.
std::string batch_of(const std::optional<std::string>& script) {
  if (!script) return "(none)";
  const auto open = script->rfind("([");
  const auto close = script->rfind("]);");
  return script->substr(open + 2, close - open - 2);
}

TEST(EventQueue, EventsBeforeReadyWaitAndArriveInOrderInOneScript) {
  EventQueue queue(10);
  EXPECT_FALSE(queue.push("1").schedule_flush);
  EXPECT_FALSE(queue.push("2").schedule_flush);
  EXPECT_EQ(queue.take_delivery_script(), std::nullopt) << "nothing goes to a page that does not listen";

  EXPECT_TRUE(queue.set_ready());
  EXPECT_EQ(batch_of(queue.take_delivery_script()), "1,2");
  EXPECT_EQ(queue.take_delivery_script(), std::nullopt) << "delivered once";
}

TEST(EventQueue, AListeningPageGetsOneFlushPerBatch) {
  EventQueue queue(10);
  EXPECT_FALSE(queue.set_ready()) << "nothing waits";
  EXPECT_TRUE(queue.push("1").schedule_flush);
  EXPECT_FALSE(queue.push("2").schedule_flush) << "the flush already scheduled takes it along";
  EXPECT_FALSE(queue.set_ready()) << "a second ready while a flush is scheduled";
  EXPECT_EQ(batch_of(queue.take_delivery_script()), "1,2");
  EXPECT_TRUE(queue.push("3").schedule_flush);
}

TEST(EventQueue, ANewDocumentHoldsEventsUntilItIsReadyAgain) {
  EventQueue queue(10);
  queue.set_ready();
  queue.push("1");
  queue.set_not_ready();
  EXPECT_EQ(queue.take_delivery_script(), std::nullopt);
  EXPECT_FALSE(queue.push("2").schedule_flush);
  EXPECT_TRUE(queue.set_ready());
  EXPECT_EQ(batch_of(queue.take_delivery_script()), "1,2");
}

TEST(EventQueue, PastTheLimitTheOldestGoAndTheFirstDropIsReportedOncePerDelivery) {
  EventQueue queue(2);
  EXPECT_FALSE(queue.push("1").started_dropping);
  EXPECT_FALSE(queue.push("2").started_dropping);
  EXPECT_TRUE(queue.push("3").started_dropping);
  EXPECT_FALSE(queue.push("4").started_dropping);
  queue.set_ready();
  EXPECT_EQ(batch_of(queue.take_delivery_script()), "3,4");
  queue.push("5");
  queue.push("6");
  EXPECT_TRUE(queue.push("7").started_dropping) << "reported again after a delivery";
}

TEST(EventQueue, TheScriptDispatchesEachEventAsADomEvent) {
  EventQueue queue(10);
  queue.set_ready();
  queue.push(R"({"event":"a"})");
  EXPECT_EQ(queue.take_delivery_script(),
            "(function(e){for(const d of e)window.dispatchEvent(new CustomEvent(\"orvane-ipc\",{detail:d}));})"
            "([{\"event\":\"a\"}]);");
}

}  // namespace
}  // namespace orvane::platform::webview
