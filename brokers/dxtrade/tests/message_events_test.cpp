/*
 * Checks the way from a received WebSocket message to broker events: decode_ws_message turns an
 * envelope into a DxMessage, and into_events turns that into a list of BrokerEvent. The first test
 * is a table that goes through events_of, which renders the events as text with EventText so that
 * content and order can be compared as strings. The other tests cover messages that give no events
 * and leave a debug line instead, including how the body in that line is cut.
 */
#include "dxtrade/dx_message.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "debug_capture.hpp"
#include "dxtrade/ws_message_decoding.hpp"

namespace orvane::dxtrade {
namespace {

using core::BrokerEvent;
using nlohmann::json;

// Every level starts with a blank, so an empty side adds nothing after "bids" or "asks". A level
// of 300 at 10.5 with two exchanges gives " 10.5x300:Q=200:N=100".
std::string levels(const std::vector<core::DepthLevel>& side) {
  std::string out;
  for (const auto& l : side) {
    out += fmt::format(" {}x{}", l.price, l.size);
    for (const auto& e : l.exchanges) out += fmt::format(":{}={}", e.exchange, e.size);
  }
  return out;
}

// Visitor that renders an event's kind as text. An overload for the exact kind wins over the
// template at the end, so kinds without their own overload fall through to it.
struct EventText {
  std::string operator()(const BrokerEvent::Accounts& e) const {
    std::vector<std::string> ids;
    for (const auto& a : e.accounts) ids.push_back("'" + a.id + "'");
    // Ids are put in quotes so that an empty one stays visible as '' in the list, and so that a
    // missing current account, shown as none, differs from an account with an empty id.
    return fmt::format("Accounts [{}] current={}", fmt::join(ids, ","),
                       e.current_account ? "'" + e.current_account->id + "'" : "none");
  }
  std::string operator()(const BrokerEvent::PriceUpdate& e) const { return "Price " + e.quote.symbol; }
  std::string operator()(const BrokerEvent::ShortLocateUpdate& e) const { return "Locate " + e.request.id; }
  std::string operator()(const BrokerEvent::MarketDepth& e) const {
    return fmt::format("Depth {} bids{} asks{}", e.symbol, levels(e.bids), levels(e.asks));
  }
  std::string operator()(const BrokerEvent::Trade& e) const {
    return fmt::format("Trade {} '{}' t={} {}x{}", e.symbol, e.exchange, e.time, e.price, e.size);
  }
  std::string operator()(const BrokerEvent::OrderRejection& e) const {
    return fmt::format("Rejection {}/{}/{}", e.code, e.symbol, e.reason);
  }
  // Kinds without their own text are told apart by their position in the variant, found by
  // building a Kind from a default-constructed value. Adding or moving an alternative ahead of one
  // shifts its number, and expectations such as "kind 13" must then follow.
  template <class Other>
  std::string operator()(const Other&) const {
    return fmt::format("kind {}", BrokerEvent::Kind(Other{}).index());
  }
};

// Decodes one message given by its type and JSON text, and returns its events in the order
// into_events gives them. A body that is not valid JSON makes json::parse throw, so a typing
// mistake in a table row shows up as an exception.
std::vector<std::string> events_of(const char* type, const char* body) {
  std::vector<std::string> out;
  for (const BrokerEvent& e : decode_ws_message(WsEnvelope{type, json(), json::parse(body)}).into_events()) {
    out.push_back(std::visit(EventText{}, e.kind));
  }
  return out;
}

// Builds one symbol's entry with times counting from 0 and prices from 1, so that every print is
// distinct and a swapped order shows. The doubled braces are fmt's escape for literal ones.
std::string prints(const char* symbol, int count) {
  std::vector<std::string> list;
  for (int i = 0; i < count; ++i) list.push_back(fmt::format(R"({{"time":{},"exchangeCode":"Q","price":{},"size":1}})", i, i + 1));
  return fmt::format(R"({{"symbol":"{}","list":[{}]}})", symbol, fmt::join(list, ","));
}

TEST(IntoEvents, MapsEachMessageToItsEventsInOrder) {
  using V = std::vector<std::string>;
  const std::string two_symbols = "[" + prints("A", 3) + "," + prints("B", 2) + "]";
  // The rows pin choices that are easy to break. A LADDER entry gives a depth event for the filter
  // "ORDER" but not for "COMPOSITE_REGIONAL" or lower-case "order". A print without exchangeCode
  // has an empty exchange. SUMMARY gives no event, while TRADE gives a price event. Account ids
  // that are not strings become their JSON text, except null, which becomes empty.
  const struct {
    const char* type;
    std::string body;
    V events;
  } cases[] = {
      {"LADDER",
       R"([{"orderBookSymbol":["A","COMPOSITE_REGIONAL"],"bids":[[9,9]]},)"
       R"({"orderBookSymbol":["A","ORDER"],"bids":[[10.5,300,[["Q",200],["N",100]]],[10.25,50]],"asks":[[11,7]]}])",
       {"Depth A bids 10.5x300:Q=200:N=100 10.25x50 asks 11x7"}},
      {"LADDER", R"([{"orderBookSymbol":["A","COMPOSITE_REGIONAL"]},{"orderBookSymbol":["A","order"]}])", {}},
      {"TIME_AND_SALE", two_symbols,
       {"Trade A 'Q' t=0 1x1", "Trade A 'Q' t=1 2x1", "Trade A 'Q' t=2 3x1", "Trade B 'Q' t=0 1x1",
        "Trade B 'Q' t=1 2x1"}},
      {"TIME_AND_SALE", R"([{"symbol":"A","list":[{"time":5,"price":2,"size":0.5,"type":"X"}]}])",
       {"Trade A '' t=5 2x0.5"}},
      {"QUOTE", "[]", {}},
      {"QUOTE", R"([{"symbol":"C"},{"symbol":"A"},{"symbol":"B"}])", {"Price C", "Price A", "Price B"}},
      {"TRADE", R"([{"symbol":"A","last":1}])", {"Price A"}},
      {"SUMMARY", R"([{"symbol":"A","dayHigh":1}])", {}},
      {"SHORT_LOCATE_ORDER", R"([{"orderId":4},{"orderId":3},{"orderId":2},{"orderId":1}])",
       {"Locate 4", "Locate 3", "Locate 2", "Locate 1"}},
      {"ACCOUNTS", R"({"availableAccounts":[{"id":12345},{"id":"A1"},{"id":null},{"id":true},{"id":{"b":1,"a":2}}]})",
       {R"(Accounts ['12345','A1','','true','{"a":2,"b":1}'] current=none)"}},
      {"ACCOUNTS", R"({"currentAccount":["A1"]})", {"Accounts [] current='A1'"}},
      {"MESSAGE",
       R"([{"messageCategory":"TRADE_LOG","parametersTO":{"orderStatus":"REJECTED","rejectReason":"R","symbol":"S"}}])",
       {"Rejection /S/R"}},
      {"USER_SETTINGS", R"({"settings":{}})", {"kind 13"}},
      {"NOT_A_TYPE", "{}", {}},
  };
  testing::StderrCapture quiet;  // the rejection's standard-error line
  for (const auto& c : cases) EXPECT_EQ(events_of(c.type, c.body.c_str()), c.events) << c.type << " " << c.body;
}

TEST(IntoEvents, ReportsIgnoredMessagesOnlyWhileTheSwitchIsOn) {
  const std::string long_text(300, 'x');
  const json body = {{"text", long_text}};
  {
    testing::DebugLines debug;
    EXPECT_TRUE(DxMessage(DxMessage::Ignored{"NEWS", body}).into_events().empty());
    // The body dumps to 311 characters, and the line keeps 200: the 9 before the x's and 191 x's.
    // The text is plain ASCII, so cutting by bytes here equals cutting by characters.
    const std::string shown = body.dump().substr(0, 200);
    EXPECT_EQ(debug.messages(), std::vector<std::string>{"[ws] Unhandled message type=NEWS body=" + shown});
  }
  {
    testing::DebugLines debug(/*enabled=*/false);
    EXPECT_TRUE(DxMessage(DxMessage::Ignored{"NEWS", body}).into_events().empty());
    EXPECT_TRUE(debug.messages().empty());
  }
  {
    // An unreadable body: the decoder's failure line, then the unhandled line with the body as received.
    testing::DebugLines debug;
    EXPECT_TRUE(decode_ws_message(WsEnvelope{"QUOTE", json(), json::parse(R"({"é":"ü"})")}).into_events().empty());
    EXPECT_EQ(debug.messages(), (std::vector<std::string>{"[ws] Failed to parse QUOTE body: invalid type: map, expected a sequence",
                                                          R"([ws] Unhandled message type=QUOTE body={"é":"ü"})"}));
  }
}

// Each accented letter takes two bytes in UTF-8. The dumped body opens with a quotation mark, so
// 200 characters are that mark and 199 letters, 399 bytes in all. A cut at 200 bytes would stop in
// the middle of the hundredth letter.
TEST(IntoEvents, CutsTheUnhandledBodyAtCharactersNotBytes) {
  testing::DebugLines debug;
  std::string accented;
  for (int i = 0; i < 250; ++i) accented += "\xC3\xA9";  // é
  (void)DxMessage(DxMessage::Ignored{"T", json(accented)}).into_events();
  const auto lines = debug.messages();
  ASSERT_EQ(lines.size(), 1u);
  std::string expected_body = "\"";
  for (int i = 0; i < 199; ++i) expected_body += "\xC3\xA9";
  EXPECT_EQ(lines[0], "[ws] Unhandled message type=T body=" + expected_body);
}

}  // namespace
}  // namespace orvane::dxtrade
