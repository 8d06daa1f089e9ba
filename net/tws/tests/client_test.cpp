// The connection against the fake gateway: handshake, refusals, routing and the end of every answer stream.
#include "net/tws/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "net/tws/protocol.hpp"
#include "testkit/eventually.hpp"
#include "testkit/tws/fake_tws_gateway.hpp"

namespace orvane::net::tws {
namespace {

using testing::HasSubstr;
using testkit::tws::FakeTwsGateway;
using testkit::tws::FakeTwsSession;
using testkit::tws::Fields;
using namespace std::chrono_literals;

ConnectOptions quick() {
  ConnectOptions o;
  o.handshake_timeout = 2s;
  return o;
}

// EXPECT cannot stop the calling test, so a failed connect is recorded here and comes back as
// null, which callers check with ASSERT_TRUE.
std::shared_ptr<TwsClient> connect_ok(const FakeTwsGateway& gw, std::int32_t client_id = 2001) {
  auto c = TwsClient::connect(gw.address(), client_id, quick());
  EXPECT_TRUE(c) << (c ? "" : c.error().text);
  return c ? *c : nullptr;
}

// The script plays the server's side while connect() waits. The ids 40 and then 41 show that the
// client counts upwards itself from the one it was sent.
TEST(TwsClientConnect, HandshakeAgreesOnAVersionAndWaitsForTheFirstOrderId) {
  std::atomic<bool> handshake_ok{false};
  FakeTwsGateway gw([&](FakeTwsSession& s) {
    auto range = s.read_handshake();
    // Stored in an atomic and checked later in the test body, since the script runs alongside it.
    handshake_ok = range == std::optional<std::string>("v169..176");
    s.send_hello(173, "20261216 09:30:00 EST");
    auto start = s.read_message();
    // The fields are message id, message version, client id and the empty optional capabilities.
    // On a mismatch the script returns without sending an order id, so the connect below cannot
    // succeed.
    if (start != Fields{"71", "2", "7", ""}) return;
    // A notice with request id -1 may arrive in the middle of the handshake; this one must not
    // make the connect fail, unlike code 326 in the failure table.
    s.send({"4", "2", "-1", "2104", "Market data farm connection is OK:usfarm", ""});
    s.send({"15", "1", "DU111,DU222"});
    s.send({"9", "1", "40"});
    s.serve({{"17", [](FakeTwsSession& s, const Fields&) { s.send({"15", "1", "DU111,DU222"}); }}});
  });
  auto c = connect_ok(gw, 7);
  ASSERT_TRUE(c);
  EXPECT_TRUE(handshake_ok);
  EXPECT_EQ(c->server_version(), 173);
  EXPECT_EQ(c->connection_time(), "20261216 09:30:00 EST");
  EXPECT_EQ(c->take_order_id(), 40);
  EXPECT_EQ(c->take_order_id(), 41);
  auto accounts = c->managed_accounts(5s);
  ASSERT_TRUE(accounts) << accounts.error().text;
  EXPECT_EQ(*accounts, (std::vector<std::string>{"DU111", "DU222"}));
}

// One way for the handshake to fail: what the gateway does, and the substrings that must all
// appear in the error text.
struct FailureCase {
  const char* name;
  std::function<void(FakeTwsSession&)> script;
  std::vector<const char*> substrings;
};

TEST(TwsClientConnect, FailuresCarryTheTextsTheirCallersLookFor) {
  const FailureCase cases[] = {
      {"closed before the server's hello", [](FakeTwsSession& s) { s.read_handshake(); s.close(); },
       {"early eof", "fill whole buffer"}},
      {"closed after startApi (client id taken, quietly)",
       [](FakeTwsSession& s) {
         // Here the hello has been exchanged and the close comes after startApi, yet the text must
         // be the same as for a close before the hello.
         s.read_handshake();
         s.send_hello(176);
         s.read_message();
         s.close();
       },
       {"early eof", "fill whole buffer"}},
      {"hello cut in the middle",
       [](FakeTwsSession& s) {
         s.read_handshake();
         // The prefix announces 0x20 = 32 bytes but just the two of "17" follow. The explicit
         // length 6 keeps the NULs, and splitting the literal stops the \x escape from taking in
         // the digits.
         s.send_raw(std::string("\0\0\0\x20" "17", 6));
         s.close();
       },
       {"early eof", "fill whole buffer"}},
      {"reset during the handshake",
       [](FakeTwsSession& s) {
         s.read_handshake();
         // The expected "connection reset" is common to the texts for ECONNRESET and EPIPE, so the
         // case holds whether the client notices while reading or while writing.
         s.close(/*reset=*/true);
       },
       {"connection reset"}},
      {"client id in use",
       [](FakeTwsSession& s) {
         s.read_handshake();
         s.send_hello(176);
         s.read_message();
         // The refusal comes as an error message followed by a close; the connect must report the
         // message rather than the end of the stream.
         s.send({"4", "2", "-1", "326",
                 "Unable to connect as the client id is already in use. Retry with a unique client id.", ""});
         s.close();
       },
       {"326", "already in use"}},
      {"server never answers", [](FakeTwsSession& s) { s.read_handshake(); s.read_message(); },
       {"did not complete the API handshake within 300 ms"}},
      {"server version outside our range",
       [](FakeTwsSession& s) {
         s.read_handshake();
         s.send_hello(151);
         s.read_message();
       },
       {"server version 151, outside 169..176"}},
  };
  for (const auto& c : cases) {
    FakeTwsGateway gw(c.script);
    ConnectOptions o;
    // Short because the silent server uses up the whole timeout, and quoted as "300 ms" in that
    // case's expected text.
    o.handshake_timeout = 300ms;
    auto r = TwsClient::connect(gw.address(), 2001, o);
    ASSERT_FALSE(r) << c.name;
    for (const char* s : c.substrings) EXPECT_THAT(r.error().text, HasSubstr(s)) << c.name;
  }
}

TEST(TwsClientConnect, NothingListeningIsConnectionRefused) {
  auto r = TwsClient::connect("127.0.0.1:" + std::to_string(testkit::tws::unused_port()), 2001, quick());
  ASSERT_FALSE(r);
  // Capitalised, because os_error_text rewords just the resets and otherwise keeps the system's
  // own wording.
  EXPECT_THAT(r.error().text, HasSubstr("Connection refused"));
}

// A gateway that accepts and then answers each request id with what the test's responders send.
FakeTwsGateway serving(std::map<std::string, FakeTwsSession::Responder> responders) {
  // The responders move into the script, so they outlive this call. If the session is not
  // accepted, the script ends without serving.
  return FakeTwsGateway([responders = std::move(responders)](FakeTwsSession& s) {
    if (!s.accept(176, "DU111")) return;
    s.serve(responders);
  });
}

TEST(TwsClientRouting, AnswersReachTheirRequestByRequestId) {
  auto gw = serving({{"62", [](FakeTwsSession& s, const Fields& f) {
                       // Two summaries in flight: answer the later one first, interleaved.
                       static std::vector<std::string> ids;
                       // Field 2 of the request is its request id, after the message id and the
                       // version.
                       ids.push_back(f[2]);
                       // Nothing is answered until both requests are in, so the two streams are
                       // certain to be open together.
                       if (ids.size() < 2) return;
                       s.send({"63", "1", ids[1], "DU111", "NetLiquidation", "2", "USD"});
                       // A notice with id -1 belongs to neither request and must not turn up in
                       // either stream.
                       s.send({"4", "2", "-1", "2158", "Sec-def data farm connection is OK:secdefnj", ""});
                       s.send({"63", "1", ids[0], "DU111", "NetLiquidation", "1", "USD"});
                       s.send({"64", "1", ids[1]});
                       s.send({"64", "1", ids[0]});
                       ids.clear();
                     }}});
  auto c = connect_ok(gw);
  ASSERT_TRUE(c);
  auto first = c->account_summary("All", "NetLiquidation");
  auto second = c->account_summary("All", "NetLiquidation");
  ASSERT_TRUE(first && second);
  // Returns an empty string for anything but a summary row, so a wrong message shows as a failed
  // comparison instead of an exception.
  auto value_of = [](Subscription& s) {
    auto m = s.recv();
    return m && std::holds_alternative<AccountSummaryRow>(*m) ? std::get<AccountSummaryRow>(*m).value : "";
  };
  EXPECT_EQ(value_of(*first), "1");
  EXPECT_EQ(value_of(*second), "2");
  // The end marker is delivered as a message of its own. After it the stream yields nothing, and
  // no error is set because the answer was complete.
  auto end = first->recv();
  EXPECT_TRUE(end && std::holds_alternative<AccountSummaryEnd>(*end));
  EXPECT_EQ(first->recv(), std::nullopt);
  EXPECT_EQ(first->end_error(), std::nullopt);
  // Releasing cancels the summary subscription at the server.
  const auto id = std::to_string(first->id());
  *first = std::move(*second);
  // The assignment above releases the first subscription, and the cancel reaches the gateway some
  // time later, hence the polling. In this direction 63 is the cancel request, though the same
  // number coming from the server is a summary row.
  EXPECT_TRUE(testkit::eventually([&] {
    for (const auto& m : gw.received(0)) {
      if (m == Fields{"63", "1", id}) return true;
    }
    return false;
  }));
}

// Position requests carry no id, so two answers at once could not be told apart. The client has to
// hold a new request back until the previous one has been cancelled: the gateway counts up on
// request 61 and down on cancel 64, and must never get past 1.
TEST(TwsClientRouting, RequestsWithoutAnIdNeverOverlap) {
  std::atomic<int> in_flight{0};
  std::atomic<bool> overlapped{false};
  auto gw = serving({{"61",
                      [&](FakeTwsSession& s, const Fields&) {
                        if (++in_flight > 1) overlapped = true;
                        s.send({"61", "3", "DU111", "1", "A", "STK", "", "0", "", "", "X", "USD", "A", "A", "1", "1"});
                        s.send({"62", "1"});
                      }},
                     {"64", [&](FakeTwsSession&, const Fields&) { --in_flight; }}});
  auto c = connect_ok(gw);
  ASSERT_TRUE(c);
  std::vector<std::thread> threads;
  std::atomic<int> rows{0};
  // Four threads with five requests each and one row per answer give the 20 rows expected below. A
  // request that fails ends its thread early and leaves the count short.
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 5; ++k) {
        auto sub = c->positions();
        if (!sub) return;
        // Reads to the end of the answer; the subscription is then released at the close of the
        // loop body, which lets the next request go out.
        while (auto m = sub->recv()) {
          if (std::holds_alternative<PositionRow>(*m)) ++rows;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(rows, 20);
}

// One cancel is answered by four messages: a notice and a status for the cancelled order, a status
// for order 99, and a message 59. The cancel's stream must get just the first two.
TEST(TwsClientRouting, OrderMessagesGoToTheUpdateStreamAndTheCancel) {
  auto gw = serving({{"4", [](FakeTwsSession& s, const Fields& f) {
                       s.send({"4", "2", f[2], "202", "Order Canceled - reason:", ""});
                       s.send({"3", f[2], "Cancelled", "0", "100", "0", "1", "0", "0", "2001", "", "0"});
                       s.send({"3", "99", "Submitted", "0", "5", "0", "2", "0", "0", "2001", "", "0"});
                       s.send({"59", "1", "exec-1", "1", "USD", "", "", "", ""});
                     }}});
  auto c = connect_ok(gw);
  ASSERT_TRUE(c);
  // Opened before the cancel is sent, so none of the four messages can arrive ahead of the stream.
  auto updates = c->order_updates();
  ASSERT_TRUE(updates);
  auto cancel = c->cancel_order(12);
  ASSERT_TRUE(cancel);
  auto n = cancel->recv();
  ASSERT_TRUE(n && std::holds_alternative<Notice>(*n));
  EXPECT_EQ(std::get<Notice>(*n).code, 202);
  auto st = cancel->recv();
  ASSERT_TRUE(st && std::holds_alternative<OrderStatus>(*st));
  EXPECT_EQ(std::get<OrderStatus>(*st).status, "Cancelled");
  // The update stream sees all four, the other order's status included.
  std::vector<std::size_t> kinds;
  // The timed receive turns a missing message into a wrong count instead of a hang.
  while (kinds.size() < 4) {
    auto m = updates->recv_for(5s);
    if (!m) break;
    kinds.push_back(m->index());
  }
  EXPECT_EQ(kinds.size(), 4u);
  EXPECT_EQ(cancel->try_recv(), std::nullopt);  // order 99's status is not this cancel's
}

TEST(TwsClientRouting, FramesSurviveAnySplitOfTheByteStream) {
  const std::string big(100'000, 'x');  // longer than one read of the reader
  auto gw = serving({{"1", [&](FakeTwsSession& s, const Fields& f) {
                       const auto small = testkit::tws::frame_fields({"46", "6", f[2], "48", "1;2;3;4;5;true"});
                       // One byte per send, so even the four-byte length prefix can arrive in
                       // pieces.
                       for (char c : small) s.send_raw(std::string(1, c));
                       // The large frame spans several reads, and the small one right behind it
                       // can share a read with its tail, so leftover bytes must be kept for the
                       // next frame.
                       s.send_raw(testkit::tws::frame_fields({"46", "6", f[2], "45", big}) + small);
                     }}});
  auto c = connect_ok(gw);
  ASSERT_TRUE(c);
  auto ticks = c->market_data(stock_contract("AAPL"), "233", false, false);
  ASSERT_TRUE(ticks);
  std::vector<std::string> values;
  while (values.size() < 3) {
    auto m = ticks->recv_for(5s);
    if (!m) break;
    values.push_back(std::get<TickString>(*m).value);
  }
  // Content and order both count: a lost or repeated byte would shift all later frames.
  EXPECT_EQ(values, (std::vector<std::string>{"1;2;3;4;5;true", big, "1;2;3;4;5;true"}));
}

// However the connection ends, the position stream, the order update stream and later requests all
// have to report it. The cases differ in where the stream stops and in the reason expected.
TEST(TwsClientLifecycle, TheConnectionsEndEndsEveryQueueWithTheReason) {
  struct Case {
    const char* name;
    std::function<void(FakeTwsSession&)> end;
    const char* reason;
  };
  const Case cases[] = {
      {"end of stream inside a message",
       [](FakeTwsSession& s) {
         // The prefix announces 0x40 = 64 bytes, but of the 9 sent 4 are the prefix and 5 the
         // payload, so the stream ends inside a message.
         s.send_raw(std::string("\0\0\0\x40" "61\0" "3\0", 9));
         s.close();
       },
       "early eof: the connection ended inside a message (failed to fill whole buffer)"},
      {"end of stream between messages", [](FakeTwsSession& s) { s.close(); }, "TWS/Gateway closed the connection"},
      {"reset", [](FakeTwsSession& s) { s.close(/*reset=*/true); }, "connection reset by peer"},
  };
  for (const auto& k : cases) {
    FakeTwsGateway gw([&](FakeTwsSession& s) {
      if (!s.accept(176, "DU111")) return;
      // The order update stream has sent nothing of its own, so the first message here is the
      // position request.
      s.read_message();  // reqPositions
      s.send({"61", "3", "DU111", "1", "A", "STK", "", "0", "", "", "X", "USD", "A", "A", "1", "1"});
      // Holds the end back until the test has received the row; a reset sent sooner could throw
      // away data the client has not read yet.
      s.read_message();  // the client has the row
      k.end(s);
    });
    auto c = connect_ok(gw);
    ASSERT_TRUE(c) << k.name;
    auto updates = c->order_updates();
    auto positions = c->positions();
    ASSERT_TRUE(updates && positions) << k.name;
    auto row = positions->recv();
    EXPECT_TRUE(row && std::holds_alternative<PositionRow>(*row)) << k.name;
    (void)c->managed_accounts(std::chrono::milliseconds(1));  // any message tells the gateway to end
    // No end marker was sent, so this stream stops early: it yields nothing, and end_error() tells
    // it apart from a completed answer.
    EXPECT_EQ(positions->recv(), std::nullopt) << k.name;
    ASSERT_TRUE(positions->end_error()) << k.name;
    EXPECT_THAT(positions->end_error()->text, HasSubstr(k.reason)) << k.name;
    EXPECT_EQ(updates->recv(), std::nullopt) << k.name;
    EXPECT_TRUE(updates->end_error()) << k.name;
    // Polled, because the queues may end slightly before connected() changes.
    EXPECT_TRUE(testkit::eventually([&] { return !c->connected(); })) << k.name;
    // Later requests fail at once instead of waiting for an answer that cannot come.
    auto late = c->all_open_orders();
    ASSERT_FALSE(late) << k.name;
    EXPECT_THAT(late.error().text, HasSubstr(std::string("not connected: ") + k.reason)) << k.name;
  }
}

TEST(TwsClientLifecycle, DroppingTheClientEndsItsStreams) {
  auto gw = serving({});
  auto c = connect_ok(gw);
  ASSERT_TRUE(c);
  auto pnl = c->pnl("DU111", "");
  ASSERT_TRUE(pnl);
  // The reader may start waiting before or after the reset below; both orders must give an empty
  // result.
  std::thread reader([&] { EXPECT_EQ(pnl->recv(), std::nullopt); });
  // This is the last handle, so the subscription must not keep the client alive, or the join below
  // would never return.
  c.reset();
  reader.join();
  // The fallback to an empty error makes a missing reason fail the comparison instead of throwing.
  EXPECT_THAT(pnl->end_error().value_or(TwsError{}).text, HasSubstr("disconnected"));
}

// Differs from dropping the client in that a second handle still exists, so the waits must be
// ended by close() itself and not by the destructor.
TEST(TwsClientLifecycle, CloseEndsEveryWaitWhileOtherHandlesRemain) {
  auto gw = serving({});
  auto c = connect_ok(gw);
  ASSERT_TRUE(c);
  std::shared_ptr<TwsClient> other = c;
  // The gateway has no responder for cancels, so the waiter gets no answer and its wait lasts
  // until the close.
  auto cancel = other->cancel_order(7);
  ASSERT_TRUE(cancel);
  std::thread waiter([&] { EXPECT_EQ(cancel->recv(), std::nullopt); });
  c->close();
  waiter.join();
  EXPECT_THAT(cancel->end_error().value_or(TwsError{}).text, HasSubstr("disconnected"));
  EXPECT_FALSE(other->connected());
  EXPECT_FALSE(other->positions());
  // The last handle's release closes again, harmlessly.
  c.reset();
  other.reset();
}

// A refusal must leave no bytes on the wire, so the next order goes out intact on the same
// connection.
TEST(TwsClientLifecycle, ARefusedFieldSendsNothing) {
  auto gw = serving({});
  auto c = connect_ok(gw);
  ASSERT_TRUE(c);
  Order o;
  o.action = "BUY";
  o.total_quantity = 1;
  o.order_type = "MKT";
  o.tif = "DAY";
  o.account = "DU111";
  // The length 5 keeps the embedded NUL in the symbol. The symbol is the fourth field of
  // placeOrder, after message id, order id and contract id, so the refusal names field 4 and
  // offset 2.
  auto refused = c->place_order(c->take_order_id(), stock_contract(std::string("AA\0PL", 5)), o);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().text, HasSubstr("NUL"));
  ASSERT_TRUE(c->place_order(c->take_order_id(), stock_contract("AAPL"), o));
  // Waits until the gateway has the second order, because placing it does not mean it has arrived.
  ASSERT_TRUE(gw.wait_for(0, "3"));
  const auto sent = gw.received(0);
  // startApi, then the one order that was fine: order id 2, since the refused one used up id 1.
  ASSERT_EQ(sent.size(), 2u);
  // Index 1 is the order id and index 3 the symbol, with the contract id between them.
  EXPECT_EQ(sent[1][1], "2");
  EXPECT_EQ(sent[1][3], "AAPL");
}

}  // namespace
}  // namespace orvane::net::tws
