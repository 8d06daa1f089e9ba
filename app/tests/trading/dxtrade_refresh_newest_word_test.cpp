// A refresh (R, and the one every account switch runs) against the real DXtrade client and the fake server, with
// the server pushing an account's lists while it holds the refresh's order-history request, or after answering
// it: whichever comes last, the page ends showing what the server pushed last.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <tuple>
#include <vector>

#include "trading/two_account_desk.hpp"

namespace orvane::app::testing {
namespace {

using testkit::dxtrade::tracking_frame;

constexpr const char* kHistory = "/api/orders/historyToOrders";

enum class Path { Switch, Refresh, OrderThenRefresh };
enum class PushComes { WhileTheHistoryIsHeld, AfterItsAnswer };

class RefreshNewestWordTest : public DxTradeAppTest, public ::testing::WithParamInterface<std::tuple<Path, PushComes>> {
 protected:
  void SetUp() override {
    DxTradeAppTest::SetUp();
    server.on_push([this](kit::WsPeer& peer, std::size_t) {
      outbox.serve(peer, {tracking_frame("3b7c2e0a-5d7f-4c1e-9a0b-1f2e3d4c5b6a"), push_frame(desk.first_burst())});
    });
    server.on("POST", "/api/orders/single", [this](const kit::RecordedRequest& req) { return desk.order(req); });
    server.on("POST", "/api/accounts/switch",
              [this](const kit::RecordedRequest& req) { return desk.switch_session(req); });
    server.on("POST", kHistory, [](const kit::RecordedRequest&) { return kit::Reply::text(200, "{}"); });
    serve_page_commands(dispatcher);
  }
  void TearDown() override {
    server.release(kHistory);
    (void)call(dispatcher, "disconnect_broker");
    server.stop();
    DxTradeAppTest::TearDown();
  }

  // The page shows `account` with exactly the lists the server pushed last for it.
  bool shows_as_pushed(const std::string& account) {
    auto s = snapshot();
    if (!s || s->current_account_id() != account) return false;
    const double pushed = desk.position(account);
    double shown = 0;
    for (const auto& p : s->positions) {
      if (p.symbol == "AAPL") shown = p.quantity.value_or(0);
    }
    std::vector<std::string> ids;
    for (const auto& o : s->orders) ids.push_back(o.orderId.value_or(""));
    return shown == pushed && ids == desk.order_ids(account);
  }
  bool comes_to_show_as_pushed(const std::string& account) {
    return testkit::eventually([&] { return shows_as_pushed(account); });
  }
  std::future<Answer> call_later(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    auto answered = std::make_shared<std::promise<Answer>>();
    auto future = answered->get_future();
    dispatcher.invoke(name, std::move(args), "main", [answered](Answer a) { answered->set_value(a); });
    return future;
  }
  static bool answered_ok(std::future<Answer>& pending) {
    return pending.wait_for(testkit::kAnswerLimit) == std::future_status::ready && pending.get().has_value();
  }

  PushOutbox outbox;
  TwoAccountDesk desk{outbox, /*hold_first_order=*/false};
  Dispatcher dispatcher{rt};
};

TEST_P(RefreshNewestWordTest, ThePageEndsShowingTheLastPush) {
  const auto [path, push_comes] = GetParam();
  ASSERT_TRUE(call(dispatcher, "connect_broker"));
  ASSERT_TRUE(comes_to_show_as_pushed("D1"));
  const std::string account = path == Path::Switch ? "L1" : "D1";
  const auto histories = server.requests_to(kHistory).size();

  // The refresh reads the lists the client was pushed, then waits for the history answer.
  server.hold_requests_to(kHistory);
  auto refreshed = path == Path::Switch ? call_later("switch_account", {{"accountId", "L1"}}) : call_later("refresh");
  ASSERT_TRUE(server.wait_for_requests_to(kHistory, histories + 1));

  const auto push = [&] {
    if (path == Path::OrderThenRefresh) {
      // A new order on the account; the server pushes its lists with the order in them and the position moved.
      ASSERT_TRUE(call(dispatcher, "place_order", market_order_args("BUY", 5)));
    } else {
      desk.move_position(account, 4);
    }
  };
  if (push_comes == PushComes::WhileTheHistoryIsHeld) {
    push();
    ASSERT_TRUE(comes_to_show_as_pushed(account));
  }
  server.release(kHistory);
  ASSERT_TRUE(answered_ok(refreshed));
  if (push_comes == PushComes::WhileTheHistoryIsHeld) {
    // The refresh has laid down whatever it was going to: nothing more can move the page now.
    EXPECT_TRUE(shows_as_pushed(account));
  } else {
    push();
    EXPECT_TRUE(comes_to_show_as_pushed(account));
  }

  // A refresh with nothing pushed meanwhile lays down the same lists again.
  ASSERT_TRUE(call(dispatcher, "refresh"));
  EXPECT_TRUE(shows_as_pushed(account));
}

INSTANTIATE_TEST_SUITE_P(Paths, RefreshNewestWordTest,
                         ::testing::Combine(::testing::Values(Path::Switch, Path::Refresh, Path::OrderThenRefresh),
                                            ::testing::Values(PushComes::WhileTheHistoryIsHeld,
                                                              PushComes::AfterItsAnswer)),
                         [](const auto& info) {
                           const Path path = std::get<Path>(info.param);
                           return std::string(path == Path::Switch    ? "Switch"
                                              : path == Path::Refresh ? "Refresh"
                                                                      : "OrderThenRefresh") +
                                  (std::get<PushComes>(info.param) == PushComes::WhileTheHistoryIsHeld
                                       ? "PushWhileTheHistoryIsHeld"
                                       : "PushAfterTheHistoryAnswer");
                         });

}  // namespace
}  // namespace orvane::app::testing
