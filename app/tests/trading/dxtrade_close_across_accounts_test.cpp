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

#include "testkit/kit/query.hpp"
#include "trading/dxtrade_app_fixture.hpp"

namespace orvane::app::testing {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using testkit::dxtrade::account_switched_message;
using testkit::dxtrade::accounts_message;
using testkit::dxtrade::push_frame;
using testkit::dxtrade::push_message;
using testkit::dxtrade::tracking_frame;

// The server's side of the login's two paper accounts, each long AAPL: D1 10, L1 6. It pushes each account's
// whole lists, tagged with that account, whenever they change and when the session moves onto it. The first
// order on D1 is held without an answer until the test lets it go.
class TwoAccountDesk {
 public:
  enum class LetGo { Held, Answered, NoAnswer };

  explicit TwoAccountDesk(PushOutbox& outbox) : outbox_(outbox) {}

  std::vector<std::string> first_burst() {
    std::lock_guard lock(m_);
    std::vector<std::string> burst{accounts_message("D1", {"D1", "L1"}),
                                   push_message("CMEG_DEFAULT_BROKERAGE_ROUTING",
                                                R"({"defaultRoutes":{"D1":{"STOCK":"ARCA"},"L1":{"STOCK":"ARCA"}}})"),
                                   push_message("INSTRUMENTS", R"([{"id":12345,"symbol":"AAPL","type":"STOCK"}])")};
    for (const char* account : {"D1", "L1"}) {
      for (auto& list : lists_of(account)) burst.push_back(std::move(list));
    }
    return burst;
  }

  kit::Reply order(const kit::RecordedRequest& req) {
    const auto body = nlohmann::json::parse(req.body);
    const std::string account = body.value("accountId", "");
    std::unique_lock lock(m_);
    if (account == "D1" && !held_) {
      held_ = body;
      changed_.notify_all();
      // Bounded, so that a test that never lets it go still ends; the test's own teardown lets it go at once.
      changed_.wait_for(lock, std::chrono::seconds(60), [&] { return let_go_ != LetGo::Held; });
      if (let_go_ != LetGo::Answered) return kit::Reply::close();
    }
    return kit::Reply::text(200, nlohmann::json{{"orderId", carry_out(account, body)}}.dump());
  }

  // The trader's pick, and the server's own move, both push the switch and the new account's lists.
  kit::Reply switch_session(const kit::RecordedRequest& req) {
    move_session_to(kit::query_value(req.target, "accountId").value_or(""));
    return kit::Reply::text(200, "");
  }
  void move_session_to(const std::string& account) {
    std::lock_guard lock(m_);
    std::vector<std::string> moved{account_switched_message(account)};
    for (auto& list : lists_of(account)) moved.push_back(std::move(list));
    outbox_.push(push_frame(moved));
  }

  // The lists of `account` on the push channel, with an instrument behind them that shows when they were read.
  void push_lists_of(const std::string& account, const std::string& then_instrument) {
    std::lock_guard lock(m_);
    auto lists = lists_of(account);
    lists.push_back(
        push_message("INSTRUMENTS", R"([{"id":777,"symbol":")" + then_instrument + R"(","type":"STOCK"}])"));
    outbox_.push(push_frame(lists));
  }

  bool holds_a_close() {
    std::unique_lock lock(m_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return held_.has_value(); });
  }
  void let_go(LetGo how) {
    std::lock_guard lock(m_);
    let_go_ = how;
    changed_.notify_all();
  }
  // A close that went without an answer, carried out later, as a server that held it may.
  void carry_out_held() {
    std::lock_guard lock(m_);
    ASSERT_TRUE(held_ && let_go_ == LetGo::NoAnswer);
    carry_out("D1", *held_);
  }

  double position(const std::string& account) {
    std::lock_guard lock(m_);
    return positions_[account];
  }
  double lowest(const std::string& account) {
    std::lock_guard lock(m_);
    return lowest_[account];
  }
  // The signed quantity of every order the account received.
  std::vector<double> orders_on(const std::string& account) {
    std::lock_guard lock(m_);
    return received_[account];
  }

 private:
  std::vector<std::string> lists_of(const std::string& account) {
    const double q = positions_[account];
    nlohmann::json positions = nlohmann::json::array();
    if (q != 0) {
      positions.push_back({{"uid", "P-" + account},
                           {"accountId", account},
                           {"positionKey", {{"instrumentId", "12345"}, {"positionCode", "PC-" + account}}},
                           {"quantity", q},
                           {"symbol", "AAPL"}});
    }
    return {push_message("POSITIONS", positions.dump(), account),
            push_message("ORDERS", orders_[account].dump(), account)};
  }

  int carry_out(const std::string& account, const nlohmann::json& body) {
    const double quantity = body.value("quantity", 0.0);
    const int id = next_id_++;
    received_[account].push_back(quantity);
    positions_[account] += quantity;
    lowest_[account] = std::min(lowest_[account], positions_[account]);
    orders_[account].push_back({{"orderId", id},
                                {"instrument", "AAPL"},
                                {"side", body.value("orderSide", "")},
                                {"quantity", std::fabs(quantity)},
                                {"filledQuantity", std::fabs(quantity)},
                                {"status", "COMPLETED"},
                                {"account", account}});
    outbox_.push(push_frame(lists_of(account)));
    return id;
  }

  PushOutbox& outbox_;
  std::mutex m_;
  std::condition_variable changed_;
  std::map<std::string, double> positions_{{"D1", 10}, {"L1", 6}};
  std::map<std::string, double> lowest_{{"D1", 10}, {"L1", 6}};
  std::map<std::string, nlohmann::json> orders_{{"D1", nlohmann::json::array()}, {"L1", nlohmann::json::array()}};
  std::map<std::string, std::vector<double>> received_;
  std::optional<nlohmann::json> held_;
  LetGo let_go_ = LetGo::Held;
  int next_id_ = 9001;
};

enum class Move { TradersPick, ServersOwn };
enum class Answered { AfterTheReturn, NotWhileAway };

class CloseAcrossAccountsTest : public DxTradeAppTest,
                                public ::testing::WithParamInterface<std::tuple<Move, Answered>> {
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

}  // namespace
}  // namespace orvane::app::testing
