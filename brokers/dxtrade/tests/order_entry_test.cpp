/*
 * Checks the request bytes, headers, trace lines and error texts that come from placing,
 * cancelling and closing against a local fake server. Most tests build a broker directly with a
 * fixed tracking id, cookie and CSRF token, script the server's answers, call one operation and
 * compare what the server recorded with the expected text. Placing an order makes two posts, a
 * pre-check and then the order itself, so the fixture answers both and a test replaces the one it
 * wants to steer. The route test goes through connect instead, because the route is settled there.
 */
#include "order_entry.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>
#include <set>

#include "debug_capture.hpp"
#include "dxtrade/dxtrade_broker.hpp"
#include "session_fixture.hpp"
#include "testkit/fake_credential_store.hpp"

namespace orvane::dxtrade::testing {
namespace {

using ::testing::HasSubstr;
using testkit::dxtrade::accounts_message;
using testkit::dxtrade::push_frame;
using testkit::dxtrade::push_message;
using testkit::dxtrade::tracking_frame;

// Turns up in two places on the wire: as the X-Atmosphere-tracking-id header and as the tail of an
// order's request id.
constexpr const char* kTracking = "3b7c2e0a-5d7f-4c1e-9a0b-1f2e3d4c5b6a";
constexpr const char* kPreCheck = "/api/prospectiveMetrics/orders/single";
constexpr const char* kOrder = "/api/orders/single";
constexpr const char* kCancel = "/api/orders/cancel";
constexpr const char* kClose = "/api/positions/close";

// The request id's number is drawn afresh each time: it is checked and then stood in for by "RID".
std::string with_request_id_replaced(const std::string& body, const std::string& suffix) {
  // The suffix is pasted into the pattern as a regular expression. A caller can thus pass the
  // tracking id, whose hex digits and hyphens match themselves, or a whole UUID pattern, as the
  // close test does.
  const std::regex id("\"requestId\":\"gwt-uid-([0-9]+)-" + suffix + "\"");
  std::smatch m;
  // A failure comes back as text instead of an assertion: it can't equal the expected body, so the
  // caller's comparison fails and prints the offending body.
  if (!std::regex_search(body, m, id)) return "no request id in " + body;
  const int number = std::stoi(m[1].str());
  if (number < 1000 || number > 9999) return "request number out of range in " + body;
  // The whole member is replaced, suffix included, so one expected body works whatever number was
  // drawn.
  return std::regex_replace(body, id, "\"requestId\":\"RID\"");
}

// Builds a DAY order for AAPL. The price and the stop stay empty unless given, which lets a case
// tell an absent price from a zero one; the account, instrument and position effect are set by the
// tests that need them.
core::OrderRequest order(std::string type, std::string side, double quantity, std::optional<double> price = {},
                         std::optional<double> stop = {}) {
  core::OrderRequest o;
  o.symbol = "AAPL";
  o.side = std::move(side);
  o.order_type = std::move(type);
  o.quantity = quantity;
  o.price = price;
  o.stop_price = stop;
  o.tif = "DAY";
  return o;
}

// Gives each test a server that accepts both the pre-check and the order. Registering a handler
// again for the same method and path takes the place of the default, which the failure tests rely
// on.
class OrderEntryTest : public DxSessionTest {
 protected:
  void SetUp() override {
    DxSessionTest::SetUp();
    server.on("POST", kPreCheck, [](const kit::RecordedRequest&) { return kit::Reply::text(200, "{}"); });
    server.on("POST", kOrder, [](const kit::RecordedRequest&) { return kit::Reply::text(200, R"({"orderId":"1"})"); });
  }

  // A broker as connect leaves it, without the push channel: these operations never touch it.
  std::shared_ptr<DxTradeBroker> broker(std::optional<std::string> route = "SMART",
                                        std::optional<std::string> account = "D1") {
    return broker_at(server.base_url(), fast_timings().request_timeout, std::move(route), std::move(account));
  }
  // Takes the address and the timeout separately from the fixture's server, so a test can aim the
  // broker at a place where nothing listens and bound how long a hanging call lasts.
  std::shared_ptr<DxTradeBroker> broker_at(const std::string& base_url, std::chrono::milliseconds request_timeout,
                                           std::optional<std::string> route = "SMART",
                                           std::optional<std::string> account = "D1") {
    auto jar = std::make_shared<CookieJar>();
    // The header test expects exactly this cookie back, as "SID=s1".
    jar->cookies = {{"SID", "s1"}};
    auto current = std::make_shared<CurrentAccount>();
    // As connect leaves it: on a paper account, or on none, which only allow_live lets through.
    current->allow_live = !account;
    current->paper_money = account ? std::optional<bool>(true) : std::nullopt;
    current->id = std::move(account);
    return std::make_shared<DxTradeBroker>(DxTradeBroker::Parts{.base_url = base_url,
                                                                .csrf_token = "csrf-0",
                                                                .tracking_id = kTracking,
                                                                .default_stock_route = std::move(route),
                                                                .agent = make_agent(request_timeout),
                                                                .cookie_jar = jar,
                                                                .current_account = current,
                                                                .allow_live = current->allow_live});
  }

  // Returns the newest order body, which matters where one test places several orders on the same
  // server. With none it returns a text that matches no expected body, so the check fails instead
  // of reading from an empty list.
  std::string last_order_body() {
    const auto orders = server.requests_to(kOrder);
    return orders.empty() ? "no order" : orders.back().body;
  }
};

// Whole bodies are compared, so member order, number format and left-out members are all pinned.
// The side decides the sign of the quantity: a BUY of -100 goes out as 100 and a SELL of 2.5 as
// -2.5. Whole non-zero quantities are written without a fraction, while prices keep one, so 150
// becomes 150.0.
TEST_F(OrderEntryTest, TheOrderBodyIsCompactSortedAndSignedByTheSide) {
  struct Case {
    const char* name;
    core::OrderRequest order;
    std::optional<std::string> route;
    std::optional<std::string> account;
    const char* body;
  };
  // The instrument id is text in the request but a bare number in the leg: "12345" goes out as
  // 12345. The cases that leave the position effect alone expect OPENING.
  auto closing_sell = order("LIMIT", "SELL", 100, 150);
  closing_sell.position_effect = "CLOSING";
  closing_sell.instrument_id = "12345";
  // The quotes have to be escaped and the ampersand left as it is; pasted in raw, the quotes would
  // end the JSON string early.
  auto odd_symbol = order("MARKET", "BUY", 1);
  odd_symbol.symbol = "A&B \"C\"";
  // JSON has no way to write infinity or NaN, so the case using them expects null. The price
  // members stay in the body there, unlike prices that were never given, which are left out.
  const double inf = std::numeric_limits<double>::infinity();
  // The order type picks the prices: MARKET drops both, STOP_MARKET keeps only the stop, and a
  // limit type without its limit price is still sent, just without that member. A SELL of 1e19
  // turns into -1e19, which lies below the smallest 64-bit integer, so that minimum is written
  // instead.
  const std::vector<Case> cases{
      {"market: prices given are left out", order("MARKET", "BUY", 100, 150, 149), "SMART", "D1",
       R"({"accountId":"D1","additionalParameters":{"DXBRO_ROUTING":"SMART"},"legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],"orderSide":"BUY","orderType":"MARKET","quantity":100,"requestId":"RID","timeInForce":"DAY"})"},
      {"limit sell closing a position", closing_sell, "SMART", "D1",
       R"({"accountId":"D1","additionalParameters":{"DXBRO_ROUTING":"SMART"},"legs":[{"instrumentId":12345,"positionEffect":"CLOSING","ratioQuantity":1,"symbol":"AAPL"}],"limitPrice":150.0,"orderSide":"SELL","orderType":"LIMIT","quantity":-100,"requestId":"RID","timeInForce":"DAY"})"},
      {"stop market: only the stop, a negative buy is positive", order("STOP_MARKET", "BUY", -100, 150, 149.5),
       std::nullopt, "D1",
       R"({"accountId":"D1","legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],"orderSide":"BUY","orderType":"STOP_MARKET","quantity":100,"requestId":"RID","stopPrice":149.5,"timeInForce":"DAY"})"},
      {"stop limit: both prices, a fractional sell", order("STOP_LIMIT", "SELL", 2.5, 150.25, 150), std::nullopt, "D1",
       R"({"accountId":"D1","legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],"limitPrice":150.25,"orderSide":"SELL","orderType":"STOP_LIMIT","quantity":-2.5,"requestId":"RID","stopPrice":150.0,"timeInForce":"DAY"})"},
      {"stop limit with the stop alone", order("STOP_LIMIT", "BUY", 10, std::nullopt, 9), std::nullopt, "D1",
       R"({"accountId":"D1","legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],"orderSide":"BUY","orderType":"STOP_LIMIT","quantity":10,"requestId":"RID","stopPrice":9.0,"timeInForce":"DAY"})"},
      {"limit without a price, no account", order("LIMIT", "BUY", 10), std::nullopt, std::nullopt,
       R"({"accountId":"","legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],"orderSide":"BUY","orderType":"LIMIT","quantity":10,"requestId":"RID","timeInForce":"DAY"})"},
      {"a zero sell is a negative float zero", order("MARKET", "SELL", 0), std::nullopt, "D1",
       R"({"accountId":"D1","legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],"orderSide":"SELL","orderType":"MARKET","quantity":-0.0,"requestId":"RID","timeInForce":"DAY"})"},
      {"a zero buy is a float zero, a lower-case sell is not a sell", order("MARKET", "sell", 0), std::nullopt, "D1",
       R"({"accountId":"D1","legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],"orderSide":"sell","orderType":"MARKET","quantity":0.0,"requestId":"RID","timeInForce":"DAY"})"},
      {"non-finite numbers are null", order("STOP_LIMIT", "BUY", inf, std::nan(""), -inf), std::nullopt, "D1",
       R"({"accountId":"D1","legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],"limitPrice":null,"orderSide":"BUY","orderType":"STOP_LIMIT","quantity":null,"requestId":"RID","stopPrice":null,"timeInForce":"DAY"})"},
      {"a quantity past the 64-bit range saturates", order("MARKET", "SELL", 1e19), std::nullopt, "D1",
       R"({"accountId":"D1","legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],"orderSide":"SELL","orderType":"MARKET","quantity":-9223372036854775808,"requestId":"RID","timeInForce":"DAY"})"},
      {"the symbol is a JSON string, never spliced", odd_symbol, std::nullopt, "D1",
       R"({"accountId":"D1","legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"A&B \"C\""}],"orderSide":"BUY","orderType":"MARKET","quantity":1,"requestId":"RID","timeInForce":"DAY"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The route and the account are fixed when a broker is built, so each case needs its own.
    auto placed = broker(c.route, c.account)->place_order(c.order);
    ASSERT_TRUE(placed) << placed.error().to_string();
    EXPECT_EQ(*placed, R"({"orderId":"1"})");
    // An order's request id ends in the broker's tracking id, so that is the suffix to look for.
    EXPECT_EQ(with_request_id_replaced(last_order_body(), kTracking), c.body);
  }
}

// An id that doesn't read in full as a 64-bit integer is left out and the order still goes out.
// 9223372036854775807 is the largest that fits; one more is dropped, not clamped as a quantity
// would be. A single leading sign is accepted, and a plus is not written back, so "+42" becomes
// 42.
TEST_F(OrderEntryTest, TheLegCarriesOnlyAnInstrumentIdThatReadsAsA64BitInteger) {
  struct Case {
    std::string id;
    const char* instrument;  // the leg's "instrumentId" member, or "" for none
  };
  const std::vector<Case> cases{
      {"12345", R"("instrumentId":12345,)"},
      {"+42", R"("instrumentId":42,)"},
      {"-7", R"("instrumentId":-7,)"},
      {"9223372036854775807", R"("instrumentId":9223372036854775807,)"},
      {"", ""},
      {"abc", ""},
      {"+", ""},
      {"-", ""},
      {"+-1", ""},
      {"12a", ""},
      {" 1", ""},
      {"9223372036854775808", ""},
  };
  auto b = broker();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto o = order("MARKET", "BUY", 1);
    o.instrument_id = c.id;
    ASSERT_TRUE(b->place_order(o));
    // The match runs without a gap from the start of the leg to its position effect, so an empty
    // instrument proves that nothing stands between them.
    EXPECT_THAT(last_order_body(),
                HasSubstr(std::string(R"("legs":[{)") + c.instrument + R"("positionEffect":"OPENING")"));
  }
}

// A pre-check that was answered, even with HTTP 500, doesn't hold the order back. The order has to
// reuse the body of the pre-check: building it a second time would draw a new request number, and
// the two bodies would no longer match.
TEST_F(OrderEntryTest, AFailedPreCheckStillPostsTheOrderWithTheSameBytesAndHeaders) {
  server.on("POST", kPreCheck, [](const kit::RecordedRequest&) { return kit::Reply::text(500, "metrics down"); });
  // The capture starts before the order is placed and is read right after it, so the exact
  // comparison at the end sees the trace of this one order.
  StderrCapture err;
  auto placed = broker()->place_order(order("LIMIT", "BUY", 100, 150));
  const std::string lines = err.text();
  ASSERT_TRUE(placed) << placed.error().to_string();

  const auto requests = server.requests();
  // Exactly two requests, the pre-check first: this also shows that the failed pre-check was not
  // tried again.
  ASSERT_EQ(requests.size(), 2u);
  const auto& pre_check = requests[0];
  const auto& sent = requests[1];
  EXPECT_EQ(pre_check.target, kPreCheck);
  EXPECT_EQ(sent.target, kOrder);
  EXPECT_EQ(pre_check.method, "POST");
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(pre_check.body, sent.body);
  EXPECT_EQ(pre_check.headers, sent.headers);
  std::vector<std::string> rest_names;
  // Only the names are taken from the header table, which is why it can be built from empty
  // inputs; the values that matter are checked one by one below.
  for (const auto& h : header_set(HeaderSet::Rest, {})) rest_names.push_back(h.name);
  EXPECT_EQ(sent_header_names(sent), rest_names);
  EXPECT_EQ(sent.header("Cookie"), "SID=s1");
  EXPECT_EQ(sent.header("X-Atmosphere-tracking-id"), kTracking);
  EXPECT_EQ(sent.header("X-CSRF-Token"), "csrf-0");

  const std::string base = server.base_url();
  // The trace is compared as a whole, so the order of its lines counts too: the payload once, then
  // the pre-check and its failure, and the order's own line last.
  EXPECT_EQ(lines, "[order] payload: " + sent.body + "\n" +                     //
                       "[order] POST " + base + kPreCheck + " (pre-check)\n" +  //
                       "[order] pre-check failed (continuing): HTTP 500 from " + base + kPreCheck + ": metrics down\n" +
                       "[order] POST " + base + kOrder + " (order)\n");
}

// Whatever the pre-check says, the order follows. A numeric resultingBP gives the summary line,
// with two decimals for it and four for the effect: 1234.5 is shown as 1234.50 and -250 as
// -250.0000. In that summary an effect or a day-trader flag of the wrong type counts as 0 or
// false. The other answers here are written as they came, cut at 500 characters.
TEST_F(OrderEntryTest, ThePreCheckAnswerIsOnlyWrittenOut) {
  struct Case {
    std::string answer;
    std::string line;
  };
  const std::string long_text(600, 'x');
  const std::vector<Case> cases{
      {R"({"resultingBP":1234.5,"estimatedBPEffect":-250,"metrics":{"potentialDayTrader":true}})",
       "[order] pre-check: resultingBP=1234.50, estimatedBPEffect=-250.0000, PDT=true"},
      {R"({"resultingBP":10,"estimatedBPEffect":"x","metrics":{"potentialDayTrader":"yes"}})",
       "[order] pre-check: resultingBP=10.00, estimatedBPEffect=0.0000, PDT=false"},
      {R"({"resultingBP":"10"})", R"([order] pre-check response: {"resultingBP":"10"})"},
      {long_text, "[order] pre-check response: " + long_text.substr(0, 500)},
  };
  auto b = broker();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.substr(0, 40));
    // The handler refers to the loop's case by reference; the next pass replaces it before another
    // order is sent.
    server.on("POST", kPreCheck, [&](const kit::RecordedRequest&) { return kit::Reply::text(200, c.answer); });
    StderrCapture err;
    ASSERT_TRUE(b->place_order(order("MARKET", "BUY", 1)));
    // Matching from the end of the pre-check's line to the start of the order's line shows that
    // nothing else is written in between and that the 600-character answer really stops at 500.
    EXPECT_THAT(err.text(), HasSubstr("(pre-check)\n" + c.line + "\n[order] POST"));
  }
}

// HTTP 200 alone doesn't make an order accepted: a JSON status of FAILED or ERROR turns it into an
// error, with "unknown error" where no message is given. The match is by exact case, so "failed"
// passes, as do an empty answer and one that isn't JSON; these are handed back unchanged.
TEST_F(OrderEntryTest, AnOrderAnswerIsTheResultUnlessItSaysTheOrderFailed) {
  struct Case {
    int status;
    std::string answer;
    std::optional<std::string> error;  // the error's text, or success with the answer as it came
  };
  const std::string url = server.base_url() + kOrder;
  const std::vector<Case> cases{
      {200, R"({"orderId":"7","status":"PLACED"})", std::nullopt},
      {200, "accepted", std::nullopt},
      {200, "", std::nullopt},
      {200, R"({"status":"FAILED","message":"Not enough buying power"})",
       "HTTP error: Order rejected: Not enough buying power"},
      {200, R"({"status":"ERROR"})", "HTTP error: Order rejected: unknown error"},
      {200, R"({"status":"failed","message":"m"})", std::nullopt},
      {400, R"({"message":"bad order"})", "HTTP error: HTTP 400 from " + url + R"(: {"message":"bad order"})"},
  };
  auto b = broker();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    server.on("POST", kOrder, [&](const kit::RecordedRequest&) { return kit::Reply::text(c.status, c.answer); });
    auto placed = b->place_order(order("MARKET", "BUY", 1));
    if (c.error) {
      ASSERT_FALSE(placed);
      EXPECT_EQ(placed.error().to_string(), *c.error);
    } else {
      ASSERT_TRUE(placed) << placed.error().to_string();
      EXPECT_EQ(*placed, c.answer);
    }
  }
}

// A pre-check without any answer stops the order: a server that did not answer it would leave the order
// unanswered too and might carry it out later; a pre-check that failed otherwise stops it in its own words. An
// order, a cancel or a close without an answer may have been carried out, and is told as such, marked as
// unanswered for the caller; one that never reached the server is a plain failure.
TEST_F(OrderEntryTest, AnUnansweredPreCheckStopsTheOrderAndAnUnansweredCallMayHaveBeenCarriedOut) {
  // The 0.5 s in these texts comes from the 500 ms timeout the broker is given in the loop below,
  // so the two have to be changed together.
  const std::string not_sent = "HTTP error: Order not sent: the server did not answer the pre-check within 0.5 s";
  const std::string pre_check_failed = "HTTP error: Order not sent: the pre-check failed: ";
  const std::string no_answer = "HTTP error: No answer from the server within 0.5 s: ";
  const std::string may_stand = no_answer + "the order may have been placed; check the orders before sending it again";
  const std::string may_be_cancelled = no_answer + "the order may have been cancelled; check the orders";
  const std::string may_be_closed =
      no_answer + "the close may have been carried out; check the positions before closing again";
  const std::string lost = "HTTP error: The connection was lost before the server answered: ";
  const std::string lost_order = lost + "the order may have been placed; check the orders before sending it again";
  const std::string lost_cancel = lost + "the order may have been cancelled; check the orders";
  const std::string lost_close = lost + "the close may have been carried out; check the positions before closing again";
  const std::string refused = "HTTP error: Couldn't connect to server";
  // Where nothing listens: a fake server's address once it has stopped.
  const std::string nowhere = [this] {
    // Starting a server and stopping it again yields an address whose port was free a moment ago,
    // without fixing a port number that something else might be using.
    FakeDxTradeServer gone(tls());
    const auto url = gone.base_url();
    gone.stop();
    return url;
  }();
  enum class Call { Order, Cancel, Close };
  struct Case {
    const char* name;
    Call call;
    bool listening;                         // false: sent where nothing listens at all
    // Empty for a cancel or a close, which make no pre-check; the loop then registers no handler
    // for one.
    std::function<kit::Reply()> pre_check;  // of an order
    std::function<kit::Reply()> answer;     // of the order, the cancel or the close
    std::size_t calls_sent;                 // that reached the server
    std::string error;                      // the whole text, or how it starts when it ends in the HTTP client's words
    bool whole;
    bool unanswered;
    std::string line;  // a line of the order's trace; empty for a cancel or a close, which write none
  };
  const auto answered = [] { return kit::Reply::text(200, "{}"); };
  // A 307 redirect keeps the method and the body, so the client repeats the same call at the dead
  // address. The first server has then seen one call, yet the outcome is a refused connection,
  // which is a plain failure and not an unanswered call.
  const auto sent_on_to_nowhere = [&](const char* path) {
    // The path is copied because it is a parameter that is gone once the outer lambda returns; the
    // dead address lives as long as the test, so a reference to it is enough.
    return [&, path] { return kit::Reply::redirect(307, nowhere + path); };
  };
  // The unanswered mark depends on the call itself having gone out. A hanging pre-check is not
  // marked, since the order was never sent and calls_sent is 0, while a hanging order is, with
  // calls_sent at 1.
  const std::vector<Case> cases{
      {"pre-check unanswered", Call::Order, true, kit::Reply::hang, answered, 0, not_sent, true, false,
       "[order] pre-check failed (order not sent): Timeout was reached"},
      {"pre-check's connection lost", Call::Order, true, kit::Reply::reset, answered, 0, pre_check_failed, false, false,
       "[order] pre-check failed (order not sent): "},
      {"server gone", Call::Order, false, answered, answered, 0, pre_check_failed + "Couldn't connect to server", false,
       false, "[order] pre-check failed (order not sent): Couldn't connect to server"},
      {"order unanswered", Call::Order, true, answered, kit::Reply::hang, 1, may_stand, true, true, "[order] POST "},
      {"order's connection lost", Call::Order, true, answered, kit::Reply::reset, 1, lost_order, true, true,
       "[order] POST "},
      {"order sent on to where nothing listens", Call::Order, true, answered, sent_on_to_nowhere(kOrder), 1, refused,
       false, false, "[order] POST "},
      {"cancel unanswered", Call::Cancel, true, nullptr, kit::Reply::hang, 1, may_be_cancelled, true, true, ""},
      {"cancel's connection lost", Call::Cancel, true, nullptr, kit::Reply::reset, 1, lost_cancel, true, true, ""},
      {"cancel where nothing listens", Call::Cancel, false, nullptr, answered, 0, refused, false, false, ""},
      {"close unanswered", Call::Close, true, nullptr, kit::Reply::hang, 1, may_be_closed, true, true, ""},
      {"close's connection lost", Call::Close, true, nullptr, kit::Reply::reset, 1, lost_close, true, true, ""},
      {"close sent on to where nothing listens", Call::Close, true, nullptr, sent_on_to_nowhere(kClose), 1, refused,
       false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own server, so the count at the end starts from zero and a hung or reset
    // connection can't reach into the next case.
    FakeDxTradeServer fake(tls());
    const char* path = c.call == Call::Order ? kOrder : c.call == Call::Cancel ? kCancel : kClose;
    if (c.pre_check) fake.on("POST", kPreCheck, [&](const kit::RecordedRequest&) { return c.pre_check(); });
    fake.on(c.call == Call::Cancel ? "DELETE" : "POST", path, [&](const kit::RecordedRequest&) { return c.answer(); });
    auto b = broker_at(c.listening ? fake.base_url() : nowhere, 500ms);
    StderrCapture err;
    auto done = c.call == Call::Order    ? b->place_order(order("LIMIT", "BUY", 10, 150.25))
                : c.call == Call::Cancel ? b->cancel_order("D1", "chain-1")
                                         : b->close_position("PC 1", "AAPL");
    ASSERT_FALSE(done);
    if (c.whole) {
      EXPECT_EQ(done.error().to_string(), c.error);
    } else {
      EXPECT_THAT(done.error().to_string(), ::testing::StartsWith(c.error));
    }
    EXPECT_EQ(done.error().unanswered(), c.unanswered);
    if (!c.line.empty()) EXPECT_THAT(err.text(), HasSubstr(c.line));
    // A count of 0 proves that the order was held back or the call never arrived; a count of 1
    // proves that a call without an answer was not sent a second time, which could have placed the
    // order twice.
    EXPECT_EQ(fake.requests_to(path).size(), c.calls_sent);
  }
}

// An order names the account it was sized on: it goes out for that account, and for no other. The session that
// is on another account when the order would be sent sends nothing at all, not even the pre-check.
TEST_F(OrderEntryTest, AnOrderSizedOnAnotherAccountIsRefusedBeforeAnythingGoesOut) {
  struct Case {
    const char* name;
    std::optional<std::string> sized_on;
    std::optional<std::string> position_effect;
    std::optional<std::string> refusal;  // none: sent for the session's account
  };
  // The position effect picks the wording: with CLOSING the refusal speaks of a close, without one
  // of an order. Naming no account is not a mismatch, so that order goes out for the session's
  // account, D1.
  const std::vector<Case> cases{
      {"the session's account", "D1", "CLOSING", std::nullopt},
      {"no account named", std::nullopt, "CLOSING", std::nullopt},
      {"a close sized on another", "L1", "CLOSING",
       "Close refused: the account changed to D1 before the close of AAPL on L1 was sent; nothing was sent"},
      {"an order made on another", "L1", std::nullopt,
       "Order refused: the account changed to D1 before the order for AAPL on L1 was sent; nothing was sent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share the fixture's server, and the accepted ones leave requests behind, so a
    // refusal is shown by a count that hasn't grown and not by a count of zero.
    const auto before = server.requests().size();
    auto o = order("MARKET", "SELL", 10);
    o.account_id = c.sized_on;
    o.position_effect = c.position_effect;
    auto placed = broker()->place_order(o);
    if (c.refusal) {
      ASSERT_FALSE(placed);
      EXPECT_EQ(placed.error().to_string(), *c.refusal);
      EXPECT_EQ(server.requests().size(), before);
    } else {
      ASSERT_TRUE(placed) << placed.error().to_string();
      EXPECT_THAT(last_order_body(), HasSubstr(R"("accountId":"D1")"));
    }
  }
}

// Both values go into the query string percent-encoded: "chain/1+2 3" becomes chain%2F1%2B2%203.
// The plus has to be encoded, since many servers read a bare plus in a query as a space and would
// look for another chain.
TEST_F(OrderEntryTest, CancelEncodesTheAccountAndChainIdAndSendsNoBody) {
  server.on("DELETE", "/api/orders/cancel", [](const kit::RecordedRequest&) { return kit::Reply::text(200, "ok"); });
  auto b = broker("SMART", "D1");
  auto cancelled = b->cancel_order("ACC 9", "chain/1+2 3");
  ASSERT_TRUE(cancelled) << cancelled.error().to_string();
  EXPECT_EQ(*cancelled, "ok");
  const auto seen = server.requests_to("/api/orders/cancel");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "DELETE");
  // The account is the caller's, not the current one.
  EXPECT_EQ(seen[0].target, "/api/orders/cancel?accountId=ACC%209&orderChainId=chain%2F1%2B2%203");
  EXPECT_EQ(seen[0].body, "");
  EXPECT_EQ(seen[0].header("X-Atmosphere-tracking-id"), kTracking);

  // A cancel follows the same rule as an order: HTTP 200 with a status of FAILED is still an
  // error, only with its own wording.
  server.on("DELETE", "/api/orders/cancel", [](const kit::RecordedRequest&) {
    return kit::Reply::text(200, R"({"status":"FAILED","message":"gone"})");
  });
  EXPECT_EQ(b->cancel_order("D1", "c").error().to_string(), "HTTP error: Order cancel rejected: gone");
  server.on("DELETE", "/api/orders/cancel", [](const kit::RecordedRequest&) { return kit::Reply::text(404, "none"); });
  // The error names the full URL, query included, so the text shows which account and chain the
  // call was for.
  EXPECT_EQ(b->cancel_order("D1", "c").error().to_string(),
            "HTTP error: HTTP 404 from " + server.base_url() + "/api/orders/cancel?accountId=D1&orderChainId=c: none");
}

// close_position takes no account, so the key gets the session's. Without one the accountId member
// is left out altogether, whereas an order in the same state sends it as an empty string.
TEST_F(OrderEntryTest, CloseSendsThePositionKeyWithAFreshUuidRequestId) {
  server.on("POST", "/api/positions/close",
            [](const kit::RecordedRequest&) { return kit::Reply::text(200, "closed"); });
  // The shape of a version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a or b.
  const std::string uuid = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";
  struct Case {
    std::optional<std::string> account;
    const char* body;
  };
  const std::vector<Case> cases{
      {"D1", R"({"positionKey":{"accountId":"D1","positionCode":"PC 1","symbol":"AAPL"},"requestId":"RID"})"},
      {std::nullopt, R"({"positionKey":{"positionCode":"PC 1","symbol":"AAPL"},"requestId":"RID"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account.value_or("no account"));
    auto closed = broker("SMART", c.account)->close_position("PC 1", "AAPL");
    ASSERT_TRUE(closed) << closed.error().to_string();
    EXPECT_EQ(*closed, "closed");
    const auto seen = server.requests_to("/api/positions/close");
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().method, "POST");
    EXPECT_EQ(seen.back().header("Content-Type"), "application/json; charset=UTF-8");
    // A close's request id ends in a UUID instead of the tracking id, so the pattern is passed as
    // the suffix; the number before it is still checked for its range.
    EXPECT_EQ(with_request_id_replaced(seen.back().body, uuid), c.body);
  }
  const auto seen = server.requests_to("/api/positions/close");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].body, seen[1].body);

  server.on("POST", "/api/positions/close",
            [](const kit::RecordedRequest&) { return kit::Reply::text(200, R"({"status":"ERROR","message":"no"})"); });
  EXPECT_EQ(broker()->close_position("PC 1", "AAPL").error().to_string(), "HTTP error: Position close rejected: no");
}

TEST(OrderRequestIds, NumbersStayInTheirRangeAndVary) {
  // An even draw gives about 198 distinct numbers: 200 draws form 19900 pairs, each equal with a
  // chance of 1 in 9000, so about two repeats are expected. The limit of 150 leaves ample room
  // below that.
  std::set<int> numbers;
  for (int i = 0; i < 200; ++i) {
    const int n = draw_request_number();
    ASSERT_GE(n, 1000);
    ASSERT_LE(n, 9999);
    numbers.insert(n);
  }
  // 200 draws from 9000 values: fewer than 150 distinct would be a broken draw, not bad luck.
  EXPECT_GT(numbers.size(), 150u);
  EXPECT_TRUE(std::regex_match(random_uuid_v4(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
}

// The route goes out only when connect settled one.
class OrderRouteTest : public DxSessionTest {};

// With the accounts message alone the order carries SMART. When the pushed settings already name a
// route for the account, the order has no route parameter at all.
TEST_F(OrderRouteTest, TheRouteParameterIsThereOnlyWhenConnectSettledOne) {
  const std::string account = accounts_message("D1", true);
  // The key holds the account id, D1, the same one that the accounts message and the connect call
  // name.
  const std::string has_route =
      push_message("USER_SETTINGS", R"({"settings":{"DEFAULT_ORDER_ROUTE_D1 STOCK":"EDGX"}})");
  struct Case {
    const char* name;
    std::vector<std::string> messages;
    const char* expected;  // what the body holds between the account and the legs
  };
  const std::vector<Case> cases{
      {"settled at connect", {account}, R"("accountId":"D1","additionalParameters":{"DXBRO_ROUTING":"SMART"},"legs")"},
      {"the user's own route, no default", {account, has_route}, R"("accountId":"D1","legs")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDxTradeServer fake(tls());
    fake.on_push([&](kit::WsPeer& peer, std::size_t n) {
      // The tracking id reaches the broker through this frame, and the last check expects it at
      // the end of the order's request id.
      peer.send_text(tracking_frame(kTracking));
      peer.send_text(push_frame(c.messages));
      fake.hold(peer, n);
    });
    fake.on("POST", kOrder, [](const kit::RecordedRequest&) { return kit::Reply::text(200, "{}"); });
    auto b = broker_config();
    b.base_url = fake.base_url();
    // Handed to connect by pointer, so it is declared before the connection and outlives it.
    testkit::FakeCredentialStore store;
    auto connection = DxTradeBroker::connect(b, {"D1", false}, {.credentials = &store, .timings = fast_timings()});
    ASSERT_TRUE(connection) << connection.error().to_string();
    ASSERT_TRUE(connection->broker->place_order(order("MARKET", "BUY", 1)));
    const auto orders = fake.requests_to(kOrder);
    ASSERT_EQ(orders.size(), 1u);
    // The expected text runs unbroken from the account to the legs, so a route slipping in between
    // would fail the second case.
    EXPECT_THAT(orders[0].body, HasSubstr(c.expected));
    EXPECT_THAT(orders[0].body, HasSubstr(std::string("-") + kTracking + "\""));
  }
}

}  // namespace
}  // namespace orvane::dxtrade::testing
