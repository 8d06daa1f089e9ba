// The snapshot keeps the newest word the broker said about each list and each order: a copy read apart from the
// stream (a refresh's) at an earlier mark is laid only where nothing newer was applied since.
#include <gtest/gtest.h>

#include <functional>

#include "core/state/app_state.hpp"
#include "record_samples.hpp"

namespace orvane::core {
namespace {

using E = BrokerEvent;

Position held(std::string symbol, double quantity, std::string account = "A1") {
  Position p = samples::position(std::move(symbol), std::move(account));
  p.quantity = quantity;
  return p;
}
Order order(std::string id, std::string status, std::string account = "A1") {
  Order o = samples::order(std::move(id), "AAPL", std::move(account));
  o.status = std::move(status);
  return o;
}
E positions(std::string account, std::vector<Position> list, std::optional<ListMark> read_at = std::nullopt) {
  return E::Positions{std::move(account), std::move(list), read_at};
}
E orders(std::string account, std::vector<Order> list, std::optional<ListMark> read_at = std::nullopt) {
  return E::Orders{std::move(account), std::move(list), false, read_at};
}
E changed(Order o) {
  std::string account = o.account.value_or("");
  return E::Orders{std::move(account), {std::move(o)}, true};
}

std::vector<std::string> order_states(const AppState& s) {
  std::vector<std::string> out;
  for (const auto& o : s.orders) out.push_back(o.orderId.value_or("?") + ":" + o.status.value_or("?"));
  return out;
}
std::vector<double> quantities(const AppState& s) {
  std::vector<double> out;
  for (const auto& p : s.positions) out.push_back(p.quantity.value_or(0));
  return out;
}

struct Case {
  const char* name;
  // What the stream applies after the copy's read began.
  std::vector<E> since;
  bool positions_laid;
  bool orders_laid;
  std::vector<double> positions;
  std::vector<std::string> orders;
};

Order ended(std::string id, std::string status) {
  Order o = order(std::move(id), std::move(status));
  o.finalStatus = true;
  return o;
}

// On A1 the stream said: long 10, order 1 working. A refresh then read its copies: long 5, order 1 partly filled
// and order 2 cancelled (an ended order only the listing knows).
TEST(NewestWord, ACopyIsLaidOnlyWhereNothingNewerWasApplied) {
  const std::vector<Case> cases{
      {"nothing since: the copies are laid", {}, true, true, {5}, {"1:PARTIAL", "2:CANCELLED"}},
      {"whole lists pushed since: both stay",
       {positions("A1", {held("AAPL", 7)}), orders("A1", {order("1", "WORKING"), order("3", "WORKING")})},
       false,
       false,
       {7},
       {"1:WORKING", "3:WORKING"}},
      {"each list on its own: only the positions were pushed since",
       {positions("A1", {held("AAPL", 7)})},
       false,
       true,
       {7},
       {"1:PARTIAL", "2:CANCELLED"}},
      {"another account's lists say nothing of these",
       {positions("B2", {}), orders("B2", {})},
       true,
       true,
       {5},
       {"1:PARTIAL", "2:CANCELLED"}},
      // A broker that reports orders one by one. An end reported since is never undone by the copy, and an order
      // reported since that the copy lacks stays; the rest of the copy, the ended order with it, is laid.
      {"an end reported since stands", {changed(ended("1", "FILLED"))}, true, true, {5}, {"1:FILLED", "2:CANCELLED"}},
      // The copy read before the fill ends order 2 by itself (a listing that no longer names it); the broker's
      // own word on its end came later and is the one shown.
      {"an end reported since stands over an end the copy gave it",
       {changed(ended("2", "FILLED"))},
       true,
       true,
       {5},
       {"1:PARTIAL", "2:FILLED"}},
      {"an order reported since that the copy lacks stays",
       {changed(order("4", "WORKING"))},
       true,
       true,
       {5},
       {"1:PARTIAL", "2:CANCELLED", "4:WORKING"}},
      // A report on its way while the copy was read says no more than the copy of a working order.
      {"a working report since gives way to the copy",
       {changed(order("1", "WORKING")), changed(order("2", "WORKING"))},
       true,
       true,
       {5},
       {"1:PARTIAL", "2:CANCELLED"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppState s;
    s.apply_event(E::Accounts{{samples::account("A1")}, samples::account("A1")});
    s.apply_event(positions("A1", {held("AAPL", 10)}));
    s.apply_event(orders("A1", {order("1", "WORKING")}));
    const ListMark read_at = s.list_marks.now();
    for (const auto& word : c.since) s.apply_event(word);

    EXPECT_EQ(s.apply_event(positions("A1", {held("AAPL", 5)}, read_at)), c.positions_laid);
    EXPECT_EQ(s.apply_event(orders("A1", {order("1", "PARTIAL"), ended("2", "CANCELLED")}, read_at)), c.orders_laid);
    EXPECT_EQ(quantities(s), c.positions);
    EXPECT_EQ(order_states(s), c.orders);
  }
}

TEST(NewestWord, ACopyReadAfterTheLastWordReplacesItAndTwoCopiesOfOneMarkLayOnce) {
  AppState s;
  s.apply_event(E::Accounts{{samples::account("A1")}, samples::account("A1")});
  s.apply_event(orders("A1", {order("1", "WORKING")}));
  const ListMark first = s.list_marks.now();
  EXPECT_TRUE(s.apply_event(orders("A1", {order("1", "FILLED")}, first)));
  // A second refresh that began at the same mark read before the first one's copy was laid.
  EXPECT_FALSE(s.apply_event(orders("A1", {order("1", "WORKING")}, first)));
  EXPECT_EQ(order_states(s), (std::vector<std::string>{"1:FILLED"}));
  EXPECT_TRUE(s.apply_event(orders("A1", {}, s.list_marks.now())));
  EXPECT_TRUE(s.orders.empty());
}

TEST(NewestWord, ListsHeldBackWhileNoAccountIsCurrentCountAsApplied) {
  AppState s;
  const ListMark read_at = s.list_marks.now();
  s.apply_event(positions("A1", {held("AAPL", 7)}));
  s.apply_event(orders("A1", {order("3", "WORKING")}));
  EXPECT_FALSE(s.apply_event(positions("A1", {}, read_at)));
  EXPECT_FALSE(s.apply_event(orders("A1", {}, read_at)));
  s.apply_event(E::Accounts{{samples::account("A1")}, samples::account("A1")});
  EXPECT_EQ(quantities(s), std::vector<double>{7});
  EXPECT_EQ(order_states(s), std::vector<std::string>{"3:WORKING"});
}

}  // namespace
}  // namespace orvane::core
