#pragma once
// The server's side of a login with two paper accounts, for the app's DXtrade tests against the fake server.
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testkit/kit/query.hpp"
#include "trading/dxtrade_app_fixture.hpp"

namespace orvane::app::testing {

using testkit::dxtrade::account_switched_message;
using testkit::dxtrade::accounts_message;
using testkit::dxtrade::push_frame;
using testkit::dxtrade::push_message;

// What the page sends for a day market order of AAPL, as a hotkey makes it.
inline nlohmann::json market_order_args(std::string side, double quantity) {
  return {{"symbol", "AAPL"}, {"side", std::move(side)}, {"orderType", "MARKET"}, {"quantity", quantity},
          {"price", nullptr}, {"stopPrice", nullptr},      {"tif", "DAY"}};
}

// The server's side of the login's two paper accounts, each long AAPL: D1 10, L1 6. It pushes each account's
// whole lists, tagged with that account, whenever they change and when the session moves onto it. Unless told
// otherwise, the first order on D1 is held without an answer until the test lets it go.
class TwoAccountDesk {
 public:
  enum class LetGo { Held, Answered, NoAnswer };

  explicit TwoAccountDesk(PushOutbox& outbox, bool hold_first_order = true)
      : outbox_(outbox), let_go_(hold_first_order ? LetGo::Held : LetGo::Answered) {}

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
    if (account == "D1" && !held_ && let_go_ == LetGo::Held) {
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

  // A fill the server reports on its own: `account` now holds `quantity`, and its lists go out.
  void move_position(const std::string& account, double quantity) {
    std::lock_guard lock(m_);
    positions_[account] = quantity;
    lowest_[account] = std::min(lowest_[account], quantity);
    outbox_.push(push_frame(lists_of(account)));
  }
  // The ids of the orders in the account's list as last pushed.
  std::vector<std::string> order_ids(const std::string& account) {
    std::lock_guard lock(m_);
    std::vector<std::string> ids;
    for (const auto& o : orders_[account]) ids.push_back(std::to_string(o["orderId"].get<int>()));
    return ids;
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
  LetGo let_go_;
  int next_id_ = 9001;
};

}  // namespace orvane::app::testing
