// A close that the server holds unanswered while the page moves to the login's other account, with the real
// DXtrade client against the fake server. The request carries its account, so the server carries the close out
// on that account whichever account is shown by then: back on it, the trader's next Shift+X must not sell the
// position a second time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "trading/two_account_desk.hpp"

namespace orvane::app::testing {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using testkit::dxtrade::push_frame;
using testkit::dxtrade::tracking_frame;

enum class Move { TradersPick, ServersOwn };
enum class Answered { AfterTheReturn, NotWhileAway };

class TwoAccountDeskTest : public DxTradeAppTest {
 protected:
  void SetUp() override {
    DxTradeAppTest::SetUp();
    // The client's own limit is far off: the test alone decides when the held close is answered.
    services_override->connects[core::BrokerType::DxTrade] = [](core::BrokerConfig b, core::AccountConfig a) {
      auto timings = fast_dxtrade_timings();
      timings.request_timeout = std::chrono::seconds(120);
      return dxtrade::DxTradeBroker::connect(b, a, {.timings = timings});
    };
    server.on_push([this](kit::WsPeer& peer, std::size_t) {
      outbox.serve(peer, {tracking_frame("3b7c2e0a-5d7f-4c1e-9a0b-1f2e3d4c5b6a"), push_frame(desk.first_burst())});
    });
    server.on("POST", "/api/orders/single", [this](const kit::RecordedRequest& req) { return desk.order(req); });
    server.on("POST", "/api/accounts/switch",
              [this](const kit::RecordedRequest& req) { return desk.switch_session(req); });

    serve_page_commands(dispatcher);
  }
  void TearDown() override {
    desk.let_go(TwoAccountDesk::LetGo::NoAnswer);
    (void)call(dispatcher, "disconnect_broker");
    // The server's threads use the desk and the outbox, which go before the server does.
    server.stop();
    DxTradeAppTest::TearDown();
  }

  // The page shows `account`, holding `quantity` AAPL (0: no position).
  bool shows(const std::string& account, double quantity) {
    return testkit::eventually([&] {
      auto s = snapshot();
      if (!s || s->current_account_id() != account) return false;
      for (const auto& p : s->positions) {
        if (p.symbol == "AAPL") return p.quantity == quantity;
      }
      return quantity == 0;
    });
  }
  // Shift+X, answered whenever the server answers.
  std::future<Answer> close_whole_later() {
    auto answered = std::make_shared<std::promise<Answer>>();
    auto future = answered->get_future();
    dispatcher.invoke("close_symbol_position", shift_x, "main", [answered](Answer a) { answered->set_value(a); });
    return future;
  }
  static Answer answer_of(std::future<Answer>& pending) {
    if (pending.wait_for(testkit::kAnswerLimit) != std::future_status::ready) {
      return runtime::unexpected(std::string("no answer"));
    }
    return pending.get();
  }

  const nlohmann::json shift_x{{"symbol", "AAPL"}, {"fraction", 1.0}};
  PushOutbox outbox;
  TwoAccountDesk desk{outbox};
  Dispatcher dispatcher{rt};
};

class CloseAcrossAccountsTest : public TwoAccountDeskTest,
                                public ::testing::WithParamInterface<std::tuple<Move, Answered>> {};

TEST_P(CloseAcrossAccountsTest, AHeldCloseStaysCountedOnItsAccountAndTheEndIsFlat) {
  const auto [move, answered] = GetParam();
  ASSERT_TRUE(call(dispatcher, "connect_broker"));
  ASSERT_TRUE(shows("D1", 10));
  // The client answers a refresh from the lists it was pushed, and the connect read L1's with the first burst,
  // where they were not the current account's: the server pushes them again, as it does with every change.
  desk.push_lists_of("L1", "MSFT");
  ASSERT_TRUE(testkit::eventually([&] {
    auto s = snapshot();
    return s && std::any_of(s->instruments.begin(), s->instruments.end(),
                            [](const core::Instrument& i) { return i.symbol == "MSFT"; });
  }));

  auto first_close = close_whole_later();
  ASSERT_TRUE(desk.holds_a_close());

  if (move == Move::TradersPick) {
    ASSERT_TRUE(call(dispatcher, "switch_account", {{"accountId", "L1"}}));
  } else {
    desk.move_session_to("L1");
  }
  ASSERT_TRUE(shows("L1", 6));
  if (answered == Answered::NotWhileAway) {
    desk.let_go(TwoAccountDesk::LetGo::NoAnswer);
    // Told on L1's page, the words name the close they are about.
    EXPECT_THAT(error_of(answer_of(first_close)),
                ::testing::AllOf(HasSubstr("lost before the server answered"),
                                 EndsWith(": the close of AAPL on D1 may have been carried out; check the positions "
                                          "on D1 before closing again")));
  }
  // L1's own close is L1's whole position.
  ASSERT_TRUE(call(dispatcher, "close_symbol_position", shift_x));
  ASSERT_TRUE(shows("L1", 0));

  // Back on D1 the server still holds the close, or has told nothing of it: the page shows 10 and no order.
  ASSERT_TRUE(call(dispatcher, "switch_account", {{"accountId", "D1"}}));
  ASSERT_TRUE(shows("D1", 10));
  EXPECT_EQ(error_of(call(dispatcher, "close_symbol_position", shift_x)),
            answered == Answered::AfterTheReturn
                ? "Nothing left to close for AAPL: earlier closes are still being filled"
                : "Nothing left to close for AAPL: an earlier close got no answer and may still be carried out; "
                  "check the positions");

  if (answered == Answered::AfterTheReturn) {
    desk.let_go(TwoAccountDesk::LetGo::Answered);
    EXPECT_TRUE(answer_of(first_close));
  } else {
    desk.carry_out_held();
  }
  ASSERT_TRUE(shows("D1", 0));
  EXPECT_EQ(error_of(call(dispatcher, "close_symbol_position", shift_x)), "No position found for AAPL");

  for (const char* account : {"D1", "L1"}) {
    SCOPED_TRACE(account);
    EXPECT_EQ(desk.position(account), 0);
    EXPECT_GE(desk.lowest(account), 0);
  }
  EXPECT_EQ(desk.orders_on("D1"), std::vector<double>{-10});
  EXPECT_EQ(desk.orders_on("L1"), std::vector<double>{-6});
}

INSTANTIATE_TEST_SUITE_P(Sequences, CloseAcrossAccountsTest,
                         ::testing::Combine(::testing::Values(Move::TradersPick, Move::ServersOwn),
                                            ::testing::Values(Answered::AfterTheReturn, Answered::NotWhileAway)),
                         [](const auto& info) {
                           return std::string(std::get<Move>(info.param) == Move::TradersPick ? "TradersPick"
                                                                                              : "ServersOwnMove") +
                                  (std::get<Answered>(info.param) == Answered::AfterTheReturn ? "AnsweredAfterTheReturn"
                                                                                              : "NoAnswerWhileAway");
                         });

constexpr const char* kPreCheck = "/api/prospectiveMetrics/orders/single";

// The server moves the session to the other account after the close was sized on the account shown and before
// its order goes out: held here at its pre-check, the order call that carries the close must not go out for the
// account the session is on now, nor for the one it left. The same for a hotkey's order made on the account
// shown.
struct MovedCase {
  const char* name;
  const char* command;
  nlohmann::json args;
  Move move;
  const char* refusal;
};

constexpr const char* kCloseRefused =
    "Close refused: the account changed to L1 before the close of AAPL on D1 was sent; nothing was sent";

class CloseSizedOnOneAccountTest : public TwoAccountDeskTest, public ::testing::WithParamInterface<MovedCase> {};

TEST_P(CloseSizedOnOneAccountTest, IsRefusedOnceTheSessionHasMovedAndNothingIsSent) {
  const auto& c = GetParam();
  ASSERT_TRUE(call(dispatcher, "connect_broker"));
  ASSERT_TRUE(shows("D1", 10));
  desk.let_go(TwoAccountDesk::LetGo::Answered);

  server.hold_requests_to(kPreCheck);
  auto close = std::make_shared<std::promise<Answer>>();
  auto closed = close->get_future();
  dispatcher.invoke(c.command, c.args, "main", [close](Answer a) { close->set_value(a); });
  ASSERT_TRUE(server.wait_for_requests_to(kPreCheck, 1));
  if (c.move == Move::TradersPick) {
    ASSERT_TRUE(call(dispatcher, "switch_account", {{"accountId", "L1"}}));
  } else {
    desk.move_session_to("L1");
  }
  // The page shows L1 only once the client has followed the move: the order call would go out now.
  ASSERT_TRUE(shows("L1", 6));
  server.release(kPreCheck);

  EXPECT_EQ(error_of(answer_of(closed)), c.refusal);
  EXPECT_TRUE(server.requests_to("/api/orders/single").empty());
  EXPECT_TRUE(desk.orders_on("D1").empty());
  EXPECT_TRUE(desk.orders_on("L1").empty());

  // Nothing of the refused close stays counted: back on D1, Shift+X closes the whole of it, once.
  ASSERT_TRUE(call(dispatcher, "switch_account", {{"accountId", "D1"}}));
  ASSERT_TRUE(shows("D1", 10));
  ASSERT_TRUE(call(dispatcher, "close_symbol_position", shift_x));
  ASSERT_TRUE(shows("D1", 0));
  EXPECT_EQ(desk.orders_on("D1"), std::vector<double>{-10});
  EXPECT_TRUE(desk.orders_on("L1").empty());
  EXPECT_EQ(desk.position("L1"), 6);
  for (const char* account : {"D1", "L1"}) EXPECT_GE(desk.lowest(account), 0) << account;
}

INSTANTIATE_TEST_SUITE_P(
    Presses, CloseSizedOnOneAccountTest,
    ::testing::Values(
        // Shift+X and a row's X close the whole, Shift+C half.
        MovedCase{"ShiftXServersOwnMove",
                  "close_symbol_position",
                  {{"symbol", "AAPL"}, {"fraction", 1.0}},
                  Move::ServersOwn,
                  kCloseRefused},
        MovedCase{"ShiftCServersOwnMove",
                  "close_symbol_position",
                  {{"symbol", "AAPL"}, {"fraction", 0.5}},
                  Move::ServersOwn,
                  kCloseRefused},
        MovedCase{"ShiftXTradersPick",
                  "close_symbol_position",
                  {{"symbol", "AAPL"}, {"fraction", 1.0}},
                  Move::TradersPick,
                  kCloseRefused},
        MovedCase{"MarketBuyHotkeyServersOwnMove", "place_order", market_order_args("BUY", 5), Move::ServersOwn,
                  "Order refused: the account changed to L1 before the order for AAPL on D1 was sent; nothing was "
                  "sent"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvane::app::testing
