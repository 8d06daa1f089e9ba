// What a page that was slow to load receives once it is ready, with the program's own list of events that
// replace each other: states arrive newest only, and every trade batch and short-locate update arrives.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/shell/page_events.hpp"
#include "webview/event_queue.hpp"

namespace orvane::app {
namespace {

using nlohmann::json;

struct Emitted {
  std::string event;
  std::string target;  // empty: every window
  json payload;
};

// The events as the page receives them, in the order of the delivery script.
std::vector<Emitted> received(const std::string& batch) {
  std::vector<Emitted> out;
  for (const json& detail : json::parse(batch)) {
    out.push_back({detail.at("event"), detail.at("target"), detail.at("payload")});
  }
  return out;
}

std::string text_of(const std::vector<Emitted>& events) {
  std::string out;
  for (const Emitted& e : events) out += e.event + " " + e.payload.dump() + "\n";
  return out;
}

TEST(PageEvents, ANotReadyPageGetsEveryTradeBatchAndLocateUpdateAndOnlyTheNewestState) {
  const auto replacing = replacing_page_events();
  platform::webview::EventQueue queue(10000, std::set<std::string, std::less<>>(replacing.begin(), replacing.end()));

  const json locate_pending = {{"id", "L1"}, {"symbol", "AAPL"}, {"status", "PENDING"}};
  const json locate_quoted = {{"id", "L1"}, {"symbol", "AAPL"}, {"status", "QUOTED"}};
  const json other_locate = {{"id", "L2"}, {"symbol", "MSFT"}, {"status", "PENDING"}};
  const std::vector<Emitted> emitted = {
      {"state-update", "main", {{"n", 1}}},
      {"trades-batch", "main", json::array({{{"price", 1.0}}})},
      {"short-locate-update", "", locate_pending},
      {"trades-batch", "main", json::array({{{"price", 2.0}}, {{"price", 3.0}}})},
      {"short-locate-update", "", locate_quoted},
      {"state-update", "main", {{"n", 2}}},
      {"short-locate-update", "", other_locate},
      {"trades-batch", "main", json::array({{{"price", 4.0}}})},
  };
  for (const Emitted& e : emitted) {
    const json detail = {{"event", e.event}, {"target", e.target}, {"payload", e.payload}};
    queue.push(e.event, e.target, detail.dump());
  }
  ASSERT_FALSE(queue.take_batch()) << "delivered to a page that is not ready";

  ASSERT_TRUE(queue.set_ready());
  const auto batch = queue.take_batch();
  ASSERT_TRUE(batch);
  const std::vector<Emitted> expected = {emitted[1], emitted[2], emitted[3], emitted[4],
                                         emitted[5], emitted[6], emitted[7]};
  EXPECT_EQ(text_of(received(*batch)), text_of(expected));
}

}  // namespace
}  // namespace orvane::app
