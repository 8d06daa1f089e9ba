/*
 * Runs ibkr_connect, and the broker and stream it returns, against a fake TWS gateway on a local
 * port. A script tells the gateway what to answer, where to hang up and what to leave unanswered;
 * the tests then compare the snapshot, the error texts and the messages the gateway received. The
 * order of requests matters: accounts, positions, open orders, account summary, then P&L, so
 * breaking off at one message id decides which step of the connect fails. Client ids appear in
 * order keys, log lines and errors, which is why the attempt counter belongs to the test.
 */
#include "ibkr/ibkr_connect.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sstream>

#include "ibkr/ibkr_broker.hpp"
#include "testkit/eventually.hpp"
#include "tws_account_gateway.hpp"

namespace orvane::ibkr {
namespace {

using testing::HasSubstr;
using testkit::tws::FakeTwsGateway;
using testkit::tws::FakeTwsSession;
using testkit::tws::Fields;
using namespace std::chrono_literals;

// Each test counts its own attempts, so the client ids below do not depend on the tests run before.
struct Connector {
  std::atomic<std::int32_t> counter{0};
  // The services carry a pointer to this object's counter, so the Connector must outlive the
  // connects made with them. The 2 s handshake limit reappears as "2000 ms" in an expected error
  // text; a test that needs a shorter answer limit changes its own copy.
  IbkrConnectServices services() {
    IbkrConnectServices s;
    s.connect_counter = &counter;
    s.tws.handshake_timeout = 2s;
    s.answer_limit = 5s;
    return s;
  }
  // With no configured client id the attempts count up from 2001. A configured one is the start of
  // the count instead: 7 gives 7 on the first attempt and 8 on the second.
  core::BrokerResult<core::BrokerConnection> connect(const std::string& address, core::AccountConfig account = {},
                                                     std::optional<std::int32_t> client_id = std::nullopt) {
    core::BrokerConfig broker;
    broker.broker_type = core::BrokerType::Ibkr;
    broker.gateway_address = address;
    broker.client_id = client_id;
    return ibkr_connect(broker, account, services());
  }
};

// The false is allow_live: an account such as DU111 connects with this, while U555 is stopped by
// the live-account guard.
core::AccountConfig paper_only(std::optional<std::string> id = std::nullopt) { return {std::move(id), false}; }

// A port on which nothing listens, so the connect is refused at once instead of running into the
// handshake limit.
std::string refused_address() { return "127.0.0.1:" + std::to_string(testkit::tws::unused_port()); }

TEST(IbkrConnect, BuildsTheFirstSnapshotOfTheCurrentAccount) {
  // Two accounts, each with an order and a position, so that a filter missing from either list
  // shows up as a second entry.
  testkit::tws::OpenOrderFixture mine, theirs;
  mine.order_id = 5;
  mine.account = "DU111";
  theirs.order_id = 6;
  theirs.account = "DU222";
  test::TwsAccountScript script;
  script.managed_accounts = "DU111,DU222";
  script.positions = {testkit::tws::position("DU111", "265598", "AAPL", "10", "150"),
                      testkit::tws::position("DU222", "1", "MSFT", "3", "300")};
  script.open_orders = {testkit::tws::open_order(mine), testkit::tws::open_order(theirs)};
  script.summary = {{"DU111", "NetLiquidation", "1000"}};
  auto gw = test::account_gateway(script);
  Connector c;
  // The capture spans just the connect, because the text is compared whole: one more line on
  // stderr would fail it.
  testing::internal::CaptureStderr();
  auto conn = c.connect(gw.address(), paper_only());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[ibkr] connecting to " + gw.address() + " with client_id=2001\n"
            "[ibkr] connected successfully (server_version=176)\n");
  ASSERT_TRUE(conn) << conn.error().to_string();
  const auto& s = conn->initial_state;
  ASSERT_EQ(s.accounts.size(), 2u);
  EXPECT_EQ(s.accounts[1].id, "DU222");
  ASSERT_TRUE(s.current_account);
  // No account is configured, so the first of "DU111,DU222" becomes the current one.
  EXPECT_EQ(s.current_account->id, "DU111");
  EXPECT_EQ(s.current_account->paperMoney, true);
  ASSERT_EQ(s.positions.size(), 1u);
  EXPECT_EQ(s.positions[0].symbol, "AAPL");
  // The other account's order stays out of this account's list.
  ASSERT_EQ(s.orders.size(), 1u);
  // The key is the client id and the order id, 2001 from the first attempt and 5 from the fixture.
  EXPECT_EQ(s.orders[0].orderId, "2001:5");
  EXPECT_EQ(s.orders[0].account, "DU111");
  ASSERT_TRUE(s.metrics);
  EXPECT_EQ(s.metrics->netLiquidation, 1000);
  // The snapshot says not connected although the connect succeeded; the stream, which this test
  // does not start, is handed over beside it.
  EXPECT_FALSE(s.connected);
  EXPECT_EQ(conn->broker->name(), "ibkr");
  ASSERT_TRUE(conn->stream);

  // The requests in their order, the P&L one for the current account without a model code.
  ASSERT_TRUE(gw.wait_for(0, "92"));
  std::vector<std::string> ids;
  Fields pnl;
  for (const auto& f : gw.received(0)) {
    ids.push_back(f[0]);
    if (f[0] == "92") pnl = f;
  }
  // 61, 16 and 62 ask for positions, open orders and the account summary. ElementsAre also fixes
  // the order and lets no extra message pass, so a new request in the connect has to be added
  // here.
  EXPECT_THAT(ids, testing::ElementsAre("71", "17", "61", "64", "16", "62", "63", "92"));
  EXPECT_EQ(pnl[2], "DU111");
  EXPECT_EQ(pnl[3], "");
}

// The summary is the one part the snapshot can do without. Error 322 lies outside the warnings
// 2100..2199, so the fetch ends as refused, and the connect goes on without metrics; a summary
// with no rows ends the same way.
TEST(IbkrConnect, EmptyAccountOrARefusedSummaryGivesEmptyListsAndNoMetrics) {
  for (const char* summary_error : {"", "322"}) {
    test::TwsAccountScript script;
    script.summary_error_code = summary_error;
    auto gw = test::account_gateway(script);
    Connector c;
    auto conn = c.connect(gw.address(), paper_only());
    ASSERT_TRUE(conn) << conn.error().to_string();
    EXPECT_TRUE(conn->initial_state.positions.empty());
    EXPECT_TRUE(conn->initial_state.orders.empty());
    EXPECT_EQ(conn->initial_state.metrics, std::nullopt);
  }
}

// The guard judges the account that was chosen, not the whole list: "U555,DU222" is refused when
// U555 comes first by default, but passes with DU222 configured. A configured id that TWS does not
// list falls back to the first one, and the DU prefix counts in upper case alone.
TEST(IbkrConnect, ChoosesTheCurrentAccountAndGuardsLiveOnes) {
  struct Case {
    const char* name;
    const char* managed;
    std::optional<std::string> configured;
    bool allow_live;
    const char* current;  // nullptr: refused by the guard
  };
  const Case cases[] = {
      {"first by default", "DU111,DU222", std::nullopt, false, "DU111"},
      {"configured and listed", "DU111,DU222", "DU222", false, "DU222"},
      {"configured but not listed", "DU111,DU222", "DU333", false, "DU111"},
      {"live first, nothing configured", "U555,DU222", std::nullopt, false, nullptr},
      {"live first, paper configured", "U555,DU222", "DU222", false, "DU222"},
      {"live with allow_live", "U555", std::nullopt, true, "U555"},
      {"lower-case du is live", "du111", std::nullopt, false, nullptr},
  };
  for (const auto& k : cases) {
    test::TwsAccountScript script;
    script.managed_accounts = k.managed;
    auto gw = test::account_gateway(script);
    Connector c;
    auto conn = c.connect(gw.address(), {k.configured, k.allow_live});
    if (k.current) {
      ASSERT_TRUE(conn) << k.name << ": " << conn.error().to_string();
      EXPECT_EQ(conn->initial_state.current_account->id, k.current) << k.name;
      continue;
    }
    ASSERT_FALSE(conn) << k.name;
    // The guard names the first managed account, so the text is cut at the comma. For "du111" find
    // gives npos, and substr then keeps the whole string.
    const auto live = std::string(k.managed).substr(0, std::string(k.managed).find(','));
    EXPECT_EQ(conn.error(), core::CoreError(core::CoreError::LiveAccountGuard{live, false})) << k.name;
    // Refused before any snapshot request.
    for (const auto& f : gw.received(0)) EXPECT_NE(f[0], "61") << k.name;
  }
}

TEST(IbkrConnect, EveryAttemptUsesTheNextClientId) {
  auto gw = test::account_gateway({});
  // Reads the client id from the third field of the first message on that connection. An empty
  // list gives an empty string, so a missing message fails the comparison instead of indexing past
  // the end.
  auto client_id_of = [&](std::size_t connection) {
    const auto sent = gw.received(connection);
    return sent.empty() ? std::string() : sent[0][2];
  };
  {
    Connector c;
    auto failed = c.connect(refused_address());
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error().to_string(), HasSubstr("(client_id=2001)"));
    ASSERT_TRUE(c.connect(gw.address()));
    // The refused attempt never reached this gateway, so its connection 0 is the second attempt;
    // the failed one had already used up 2001.
    EXPECT_EQ(client_id_of(0), "2002");
  }
  {
    Connector c;
    ASSERT_TRUE(c.connect(gw.address(), {}, 7));
    ASSERT_TRUE(c.connect(gw.address(), {}, 7));
    ASSERT_FALSE(c.connect(refused_address(), {}, 7));
    // The gateway is shared with the block above, whose connection was number 0, so these two are
    // 1 and 2.
    EXPECT_EQ(client_id_of(1), "7");
    EXPECT_EQ(client_id_of(2), "8");
    // The third attempt failed and still counts.
    EXPECT_EQ(c.counter.load(), 3);
  }
}

// The hint follows from the kind of failure: refused asks whether TWS runs, a drop or reset during
// the handshake suggests a rejected client, and an unrecognised one ends without a hint. The
// numbers 111 and 104 are Linux's errno values for a refused and a reset connection.
TEST(IbkrConnect, ConnectFailuresCarryTheirHint) {
  const std::string rejected =
      " \u2014 TWS/Gateway may have rejected the connection (duplicate client_id, or handshake failed). Check that "
      "TWS is running and API connections are enabled.";
  const std::string not_running = " \u2014 is TWS/Gateway running and accepting API connections?";
  struct Case {
    const char* name;
    std::function<void(FakeTwsSession&)> script;  // nullptr: nothing listens
    std::string ending;
  };
  const Case cases[] = {
      {"refused", nullptr, "Connection refused (os error 111)" + not_running},
      {"dropped during the handshake",
       [](FakeTwsSession& s) {
         // The hello goes out and the client's next message is read before the close, so the
         // client sees the stream end in the middle of the handshake and not a refusal.
         s.read_handshake();
         s.send_hello(176);
         s.read_message();
         s.close();
       },
       "(failed to fill whole buffer)" + rejected},
      {"reset", [](FakeTwsSession& s) { s.read_handshake(); s.close(true); }, "(os error 104)" + rejected},
      {"no answer (unrecognised)", [](FakeTwsSession& s) { s.read_handshake(); s.read_message(); },
       "did not complete the API handshake within 2000 ms"},
  };
  for (const auto& k : cases) {
    std::optional<FakeTwsGateway> gw;
    std::string address = refused_address();
    if (k.script) {
      gw.emplace(k.script);
      address = gw->address();
    }
    Connector c;
    auto conn = c.connect(address);
    ASSERT_FALSE(conn) << k.name;
    const auto text = conn.error().to_string();
    // Start and end are checked apart, since the system's own wording for the failure may stand
    // between them.
    EXPECT_THAT(text, testing::StartsWith("config error: Failed to connect to TWS/Gateway at " + address +
                                          " (client_id=2001): "))
        << k.name;
    EXPECT_THAT(text, testing::EndsWith(k.ending)) << k.name;
  }
}

TEST(IbkrConnect, DefaultsToTheLocalGatewayPort) {
  // A real gateway may be running on the default port of the machine, and a connect would then
  // reach it; the test is skipped in that case.
  if (testkit::tws::listening_on_loopback(4002)) {
    GTEST_SKIP() << "something listens on " << kDefaultGatewayAddress << ": not connecting a test to it";
  }
  Connector c;
  // Calls ibkr_connect directly, because Connector::connect would fill in an address and the
  // default would not be used.
  auto conn = ibkr_connect(core::BrokerConfig{}, {}, c.services());
  ASSERT_FALSE(conn);
  EXPECT_THAT(conn.error().to_string(), HasSubstr("Failed to connect to TWS/Gateway at 127.0.0.1:4002 (client_id=2001)"));
}

// A lost connection fails the connect for the summary too, unlike a summary that TWS refuses: here
// nothing more can be read, and the broker would be dead from the start.
TEST(IbkrConnect, ALostConnectionDuringTheSnapshotFailsTheConnect) {
  for (const char* request : {"61", "16", "62"}) {
    test::TwsAccountScript script;
    script.close_during = request;
    auto gw = test::account_gateway(script);
    Connector c;
    auto conn = c.connect(gw.address(), paper_only());
    ASSERT_FALSE(conn) << request;
    EXPECT_THAT(conn.error().to_string(), HasSubstr("Lost the TWS/Gateway connection while reading")) << request;
  }
}

TEST(IbkrConnect, ARequestLeftUnansweredDuringTheSnapshotIsNamed) {
  struct Case {
    const char* request;
    const char* named;
  };
  for (const auto& k : {Case{"61", "positions"}, Case{"16", "open orders"}, Case{"62", "account summary"}}) {
    SCOPED_TRACE(k.request);
    test::TwsAccountScript script;
    // An empty handler takes the place of the script's usual answer. The connection stays open, so
    // the wait ends by the limit and not by a close.
    script.more[k.request] = [](FakeTwsSession&, const Fields&) {};
    auto gw = test::account_gateway(script);
    Connector c;
    // A copy whose limit can be shortened to 300 ms, which keeps the three waits brief and puts
    // the number into the expected text.
    auto s = c.services();
    s.answer_limit = 300ms;
    core::BrokerConfig broker;
    broker.gateway_address = gw.address();
    auto conn = ibkr_connect(broker, paper_only(), s);
    ASSERT_FALSE(conn);
    // The socket is up: the gateway did not answer, it did not go.
    EXPECT_EQ(conn.error().to_string(),
              fmt::format("config error: TWS/Gateway did not answer the {} request within 300 ms", k.named));
  }
}

// Having no accounts and failing to get them are told apart: an empty list is a valid answer with
// its own error, while a hang-up gives the failure to get them.
TEST(IbkrConnect, AccountFailures) {
  test::TwsAccountScript none;
  none.managed_accounts = "";
  auto gw = test::account_gateway(none);
  Connector c;
  auto conn = c.connect(gw.address(), paper_only());
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().to_string(), "config error: No managed accounts returned by TWS");

  // Accepts without the accounts that usually follow the first order id, and hangs up when asked for them.
  auto silent = FakeTwsGateway([](FakeTwsSession& s) {
    s.read_handshake();
    s.send_hello(176);
    s.read_message();
    s.send({"9", "1", "1"});
    s.read_message();
    s.close();
  });
  auto lost = c.connect(silent.address(), paper_only());
  ASSERT_FALSE(lost);
  EXPECT_THAT(lost.error().to_string(), HasSubstr("config error: Failed to get managed accounts: "));
}

TEST(IbkrBroker, DisconnectEmptiesTheClientSlotAndEndsTheStream) {
  auto gw = test::account_gateway({});
  Connector c;
  auto conn = c.connect(gw.address(), paper_only());
  ASSERT_TRUE(conn) << conn.error().to_string();
  // A borrowed pointer for what the broker interface does not offer; conn keeps the ownership and
  // lives to the end of the test.
  auto* ibkr = dynamic_cast<IbkrBroker*>(conn->broker.get());
  ASSERT_NE(ibkr, nullptr);
  auto started = conn->stream->start();
  ASSERT_TRUE(started);
  EXPECT_TRUE(conn->broker->get_positions());
  ASSERT_TRUE(conn->broker->switch_account("DU222"));
  EXPECT_EQ(ibkr->ibkr_current_account(), "DU222");

  testing::internal::CaptureStderr();
  conn->broker->disconnect();
  EXPECT_TRUE(ibkr->shutdown_flag()->load());
  EXPECT_EQ(ibkr->client().error().to_string(), "config error: IBKR client disconnected");
  EXPECT_EQ(conn->broker->get_orders().error().to_string(), "config error: IBKR client disconnected");
  conn->broker->disconnect();  // a second one finds the slot empty
  // The stream thread's own exit line may come in between.
  std::istringstream lines(testing::internal::GetCapturedStderr());
  std::vector<std::string> disconnect_lines;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("[ibkr] disconnect")) disconnect_lines.push_back(line);
  }
  EXPECT_THAT(disconnect_lines, testing::ElementsAre("[ibkr] disconnect: setting shutdown flag",
                                                     "[ibkr] disconnect: client dropped, subscriptions will unblock",
                                                     "[ibkr] disconnect: setting shutdown flag",
                                                     "[ibkr] disconnect: client already gone"));
  // Each poll takes at most one event, so those still queued are drained before Closed is seen.
  // The stream ends on its own thread, hence the repeated tries.
  EXPECT_TRUE(testkit::eventually([&] {
    auto r = started->events.try_recv();
    return !r && r.error() == runtime::RecvError::Closed;
  }));
  // What needs no request still answers.
  EXPECT_TRUE(conn->broker->subscribe_quotes({"AAPL"}));
  EXPECT_TRUE(conn->broker->request_order_history(0, 1));
  EXPECT_EQ(conn->broker->accept_short_locate("x").error(), core::CoreError::http("Short locate not supported"));
  EXPECT_EQ(conn->broker->close_position("p", "AAPL").error().to_string(),
            "config error: Use close_symbol_position for AAPL instead");
}

TEST(IbkrBroker, ALostConnectionClosesTheStream) {
  test::TwsAccountScript script;
  // The P&L request comes last, after the snapshot has been read, so the connect still succeeds
  // and the loss falls to the stream.
  script.hang_up_on = "92";
  auto gw = test::account_gateway(script);
  Connector c;
  auto conn = c.connect(gw.address(), paper_only());
  ASSERT_TRUE(conn) << conn.error().to_string();
  auto started = conn->stream->start();
  ASSERT_TRUE(started);
  EXPECT_TRUE(testkit::eventually([&] {
    auto r = started->events.try_recv();
    return !r && r.error() == runtime::RecvError::Closed;
  }));
  // A refresh on the dead connection is an error, never an account without positions.
  auto positions = conn->broker->get_positions();
  ASSERT_FALSE(positions);
  EXPECT_THAT(positions.error().to_string(), HasSubstr("Failed to fetch positions: not connected"));
}

}  // namespace
}  // namespace orvane::ibkr
