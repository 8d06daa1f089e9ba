// The live-account guard after connect: a server that moves the login's session onto an account that is not a
// paper account, while live trading is off, ends the stream with the guard's text and gets no trading request.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "debug_capture.hpp"
#include "dxtrade/dxtrade_broker.hpp"
#include "session_fixture.hpp"
#include "testkit/fake_credential_store.hpp"

namespace orvane::dxtrade::testing {
namespace {

using ::testing::HasSubstr;
using testkit::dxtrade::account_list_message;
using testkit::dxtrade::account_switched_message;
using testkit::dxtrade::ListedAccount;
using testkit::dxtrade::push_frame;
using testkit::dxtrade::tracking_frame;

const std::vector<ListedAccount> kListed{{"D1", true}, {"L1", false}, {"P3", std::nullopt}};

std::string guard_text(const std::string& account, const char* paper_money) {
  return "live account guard: account " + account + " is not a paper account (paperMoney=" + paper_money +
         "). Set allow_live = true to trade on live accounts.";
}

// The trading calls of the connection, each by the path it would reach the server on.
struct TradingCall {
  const char* path;
  std::function<std::optional<core::CoreError>(core::Broker&)> call;
};

template <class T>
std::optional<core::CoreError> error_of(const core::BrokerResult<T>& result) {
  return result ? std::nullopt : std::optional<core::CoreError>(result.error());
}

std::vector<TradingCall> trading_calls() {
  core::OrderRequest order;
  order.symbol = "AAPL";
  order.side = "BUY";
  order.order_type = "LIMIT";
  order.quantity = 10;
  order.price = 150.25;
  order.tif = "DAY";
  return {
      {"/api/prospectiveMetrics/orders/single", [order](core::Broker& b) { return error_of(b.place_order(order)); }},
      {"/api/orders/cancel", [](core::Broker& b) { return error_of(b.cancel_order("D1", "chain-1")); }},
      {"/api/positions/close", [](core::Broker& b) { return error_of(b.close_position("PC1", "AAPL")); }},
      {"/api/shortlocate/issue", [](core::Broker& b) { return error_of(b.request_short_locate("AAPL", 100, "LOC")); }},
      {"/api/shortlocate/accept", [](core::Broker& b) { return error_of(b.accept_short_locate("501")); }},
      {"/api/shortlocate/decline", [](core::Broker& b) { return error_of(b.decline_short_locate("501")); }},
  };
}

bool is_trading_path(std::string_view target) {
  for (const char* prefix : {"/api/prospectiveMetrics", "/api/orders", "/api/positions", "/api/shortlocate"}) {
    if (target.starts_with(prefix)) return true;
  }
  return false;
}

class DxLiveGuardTest : public DxSessionTest {
 protected:
  void SetUp() override {
    DxSessionTest::SetUp();
    // The login holds a paper account, a live one and one whose paperMoney the server never says; D1 is current.
    server.on_push([this](kit::WsPeer& peer, std::size_t n) {
      peer.send_text(tracking_frame("3b7c2e0a-5d7f-4c1e-9a0b-1f2e3d4c5b6a"));
      peer.send_text(push_frame({account_list_message({"D1", true}, kListed)}));
      server.hold(peer, n);
    });
    for (const auto& c : trading_calls()) {
      server.on("POST", c.path, [](const kit::RecordedRequest&) { return kit::Reply::text(200, "{}"); });
      server.on("DELETE", c.path, [](const kit::RecordedRequest&) { return kit::Reply::text(200, "{}"); });
    }
    server.on("POST", "/api/orders/single", [](const kit::RecordedRequest&) { return kit::Reply::text(200, "{}"); });
  }

  core::BrokerConnection connect(bool allow_live) {
    auto connected = DxTradeBroker::connect(broker_config(), {"D1", allow_live},
                                            {.credentials = &store, .timings = fast_timings()});
    EXPECT_TRUE(connected) << connected.error().to_string();
    return std::move(*connected);
  }

  std::vector<kit::RecordedRequest> trading_requests() const {
    std::vector<kit::RecordedRequest> out;
    for (auto& r : server.requests()) {
      if (is_trading_path(r.target)) out.push_back(std::move(r));
    }
    return out;
  }

  // Joins the reader; one still running after the limit is made to end (its receiver dropped), so that a
  // failed check never leaves the suite waiting on it.
  static bool ends_within(core::BrokerStreamStart& started, std::chrono::milliseconds limit) {
    auto joined = std::async(std::launch::async, [&] { started.thread.join(); });
    if (joined.wait_for(limit) == std::future_status::ready) return true;
    started.events = {};
    joined.wait();
    return false;
  }

  testkit::FakeCredentialStore store;
};

TEST_F(DxLiveGuardTest, AMoveOntoAnAccountThatIsNotPaperEndsTheStreamAndNoTradingRequestGoesOut) {
  struct Case {
    const char* name;
    std::string pushed;
    std::string refusal;
  };
  const std::vector<Case> cases{
      {"pushed switch to a live account", account_switched_message("L1"), guard_text("L1", "Some(false)")},
      {"pushed switch to an account of unknown paperMoney", account_switched_message("P3"), guard_text("P3", "None")},
      {"pushed list whose current account is live", account_list_message({"L1", false}, kListed),
       guard_text("L1", "Some(false)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto connection = connect(false);
    ASSERT_TRUE(connection.broker);
    auto started = connection.stream->start();
    ASSERT_TRUE(started);
    ASSERT_TRUE(started->end);
    const auto session = server.requests_to("/client/connector").size() - 1;

    StderrCapture err;
    server.push_to_all(push_frame({c.pushed}));
    ASSERT_TRUE(ends_within(*started, 10s));
    EXPECT_EQ(started->end->why(), c.refusal);
    EXPECT_THAT(err.text(), HasSubstr("[ws] " + c.refusal + " — stream ending\n"));
    // The move itself never reaches the snapshot: the page and the order log see nothing of that account.
    for (;;) {
      auto event = started->events.blocking_recv_for(5s);
      if (!event) {
        EXPECT_EQ(event.error(), runtime::RecvError::Closed);
        break;
      }
      EXPECT_FALSE(event->is<core::BrokerEvent::AccountSwitched>() || event->is<core::BrokerEvent::Accounts>());
    }
    EXPECT_TRUE(server.wait_for_client_frame(session, [](const kit::WsFrame& f) { return f.opcode == kit::WsFrame::Close; }));

    // A request that comes after the move, however close behind, is refused with the same text.
    for (const auto& call : trading_calls()) {
      SCOPED_TRACE(call.path);
      const auto refused = call.call(*connection.broker);
      ASSERT_TRUE(refused);
      EXPECT_EQ(refused->to_string(), c.refusal);
    }
    EXPECT_TRUE(trading_requests().empty());
  }
}

TEST_F(DxLiveGuardTest, WithLiveTradingAllowedTheMoveIsFollowed) {
  auto connection = connect(true);
  auto started = connection.stream->start();
  ASSERT_TRUE(started);
  server.push_to_all(push_frame({account_switched_message("L1")}));
  bool switched = false;
  while (!switched) {
    auto event = started->events.blocking_recv_for(10s);
    ASSERT_TRUE(event) << "the stream ended";
    switched = event->is<core::BrokerEvent::AccountSwitched>();
  }
  for (const auto& call : trading_calls()) {
    SCOPED_TRACE(call.path);
    EXPECT_EQ(call.call(*connection.broker), std::nullopt);
  }
  const auto sent = server.requests_to("/api/orders/single");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_THAT(sent[0].body, HasSubstr(R"("accountId":"L1")"));
  EXPECT_FALSE(started->end->why());
  // The reader ends at its next send once the receiver is gone.
  started->events = {};
  EXPECT_TRUE(ends_within(*started, 10s));
}

}  // namespace
}  // namespace orvane::dxtrade::testing
