// Event sequences against AppState::apply_event: the snapshot and the answer after each event, and the
// "[state]" lines, which appear exactly when ORVANE_DEBUG was set at the first use of the gate. The last
// test runs this whole file again in child processes with and without ORVANE_DEBUG.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <sstream>

#include "core/state/app_state.hpp"
#include "core/state/debug_log.hpp"
#include "core/state/record_json.hpp"
#include "record_samples.hpp"

// POSIX leaves it to the program to declare environ. It has to stand outside the namespace,
// because a declaration inside would name a different variable.
extern char** environ;

namespace orvane::core {
namespace {

using E = BrokerEvent;

E accounts(std::vector<std::string> ids, std::optional<std::string> current) {
  E::Accounts e;
  for (auto& id : ids) e.accounts.push_back(samples::account(id));
  if (current) e.current_account = samples::account(*current);
  return e;
}
// Builds a full list, which replaces the orders held for that account. Each order takes its
// account from e.account_id, because account has been moved from by then.
E orders(std::string account, std::vector<std::string> ids) {
  E::Orders e{std::move(account), {}};
  for (auto& id : ids) e.orders.push_back(samples::order(id, "AAPL", e.account_id));
  return e;
}
// One changed order, as a broker that reports orders one by one sends it.
E changed_order(std::string account, std::string id, std::string status) {
  // The third member marks a single change to merge by order id; orders() leaves it at its default
  // and so sends a replacing list.
  E::Orders e{std::move(account), {}, true};
  e.orders.push_back(samples::order(id, "AAPL", e.account_id));
  e.orders.back().status = std::move(status);
  return e;
}
E positions(std::string account, std::vector<Position> list) { return E::Positions{std::move(account), std::move(list)}; }
E metrics(std::string account, double equity) { return E::AccountMetrics{samples::metrics(equity), std::move(account)}; }
E switched(std::string account) { return E::AccountSwitched{std::move(account)}; }
E price(PriceQuote q) { return E::PriceUpdate{std::move(q)}; }

// Without a symbol, the position can be tied to an instrument only through
// positionKey->instrumentId. The sample has to come with a positionKey for the assignment to be
// valid.
Position unnamed_position(std::string instrument_id) {
  Position p = samples::position("", "A1");
  p.symbol.reset();
  p.positionKey->instrumentId = std::move(instrument_id);
  return p;
}

std::vector<std::string> order_ids(const std::vector<Order>& list) {
  std::vector<std::string> out;
  for (const auto& o : list) out.push_back(o.orderId.value_or("?"));
  return out;
}

// One event with the value apply_event must return for it. In the scenarios below false goes with
// data that is held back, dropped, unmatched or kept out of the serialized snapshot.
struct Step {
  E event;
  bool answer;
};

// The table entries use designated initializers, which C++ accepts only in declaration order, so
// moving a member here means reordering the entries. start and steps are functions, so states and
// events are built when the test runs.
struct Scenario {
  std::string name;
  std::function<AppState()> start = [] { return AppState{}; };
  std::function<std::vector<Step>()> steps;
  // Runs after the last step. It returns void because the ASSERT_ macros need that, and a failed
  // one leaves just this function, so the test body goes on to its later checks.
  std::function<void(const AppState&)> check;
  std::vector<std::string> lines;  // every "[state]" line the sequence writes, in order
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// Scenario. Failure reports then show the name instead of the raw bytes of the object.
void PrintTo(const Scenario& scenario, std::ostream* os) { *os << scenario.name; }

std::vector<Scenario> scenarios() {
  std::vector<Scenario> all;

  // The positions wait because no account is current yet. When A1 becomes current both are applied
  // and their symbols are looked up by instrument id: 123 belongs to XYZ, which is already stored,
  // while 999 matches nothing. The instrument has to come before the accounts event for this path
  // to be exercised.
  all.push_back({.name = "PositionsBeforeAccountsAreHeldBackThenApplied",
                 .steps = [] {
                   return std::vector<Step>{
                       {positions("A1", {unnamed_position("123"), unnamed_position("999")}), false},
                       {E::Instrument{{samples::instrument("XYZ", "123")}}, true},
                       {accounts({"A1", "A2"}, "A1"), true},
                   };
                 },
                 .check =
                     [](const AppState& s) {
                       ASSERT_EQ(s.positions.size(), 2u);
                       EXPECT_EQ(s.positions[0].symbol, "XYZ");  // filled from the instrument with id 123
                       EXPECT_EQ(s.positions[1].symbol, std::nullopt);
                       EXPECT_TRUE(s.buffered_positions.empty());
                       EXPECT_EQ(s.current_account_id(), "A1");
                       EXPECT_EQ(s.accounts.size(), 2u);
                     },
                 .lines = {
                     R"([state] INSTRUMENT sym=Some("XYZ") additionalFields=Some({"EASY_TO_BORROW": "true", "SECTOR": "Tech"}))",
                     R"([state] ACCOUNTS: old_current=None new_current=Some("A1") available=2)",
                     "[state] Account changed — metrics_cached=false",
                     "[state] Applying 2 buffered positions for account A1",
                 }});

  // A full list replaces the one already held for the same account: {"1"} gives way to {"2", "3"},
  // hence the count of 2 in the last line. Buffers are keyed by account.
  all.push_back({.name = "OnlyTheLastHeldOrderListIsApplied",
                 .steps = [] {
                   return std::vector<Step>{
                       {orders("A1", {"1"}), false},
                       {orders("A1", {"2", "3"}), false},
                       {orders("B", {"9"}), false},
                       {accounts({"A1"}, "A1"), true},
                   };
                 },
                 .check =
                     [](const AppState& s) {
                       EXPECT_EQ(order_ids(s.orders), (std::vector<std::string>{"2", "3"}));
                       EXPECT_FALSE(s.buffered_orders.contains("A1"));
                       EXPECT_TRUE(s.buffered_orders.contains("B"));  // another account's list stays
                     },
                 .lines = {
                     R"([state] ACCOUNTS: old_current=None new_current=Some("A1") available=1)",
                     "[state] Account changed — metrics_cached=false",
                     "[state] Applying 2 buffered orders for account A1",
                 }});

  // A list that names no account is applied straight away while none is current, in contrast to
  // one that names an account, which is held. The accounts event brings no current account either,
  // so no change of account is logged.
  all.push_back({.name = "ListsWithoutAccountApplyAtOnceWhileNoneIsCurrent",
                 .steps = [] {
                   return std::vector<Step>{
                       {orders("", {"1"}), true},
                       {positions("", {samples::position("MSFT", "")}), true},
                       {accounts({"A1"}, std::nullopt), true},
                   };
                 },
                 .check =
                     [](const AppState& s) {
                       EXPECT_EQ(order_ids(s.orders), (std::vector<std::string>{"1"}));  // none to none: kept
                       EXPECT_EQ(s.positions.size(), 1u);
                       EXPECT_FALSE(s.current_account);
                     },
                 .lines = {R"([state] ACCOUNTS: old_current=None new_current=None available=1)"}});

  // With A current, lists for B and lists without an account are discarded, not buffered. They do
  // not wait for a later switch to B, so its lists would have to be sent again after one.
  all.push_back({.name = "OtherAccountsDataIsDroppedOnceAnAccountIsCurrent",
                 .steps = [] {
                   return std::vector<Step>{
                       {accounts({"A", "B"}, "A"), true},
                       {orders("A", {"1", "2"}), true},
                       {orders("B", {"9"}), false},
                       {orders("", {"8"}), false},
                       {positions("B", {samples::position("X", "B")}), false},
                       {positions("", {samples::position("X", "")}), false},
                   };
                 },
                 .check =
                     [](const AppState& s) {
                       EXPECT_EQ(order_ids(s.orders), (std::vector<std::string>{"1", "2"}));
                       EXPECT_TRUE(s.positions.empty());
                       EXPECT_TRUE(s.buffered_orders.empty());
                       EXPECT_TRUE(s.buffered_positions.empty());
                     },
                 .lines = {
                     R"([state] ACCOUNTS: old_current=None new_current=Some("A") available=2)",
                     "[state] Account changed — metrics_cached=false",
                 }});

  // An empty full list is data, not the absence of it: the account now has no orders, so {"1"}
  // becomes empty and the answer is true.
  all.push_back({.name = "AnEmptyListEmptiesTheCurrentAccountsOrders",
                 .steps = [] {
                   return std::vector<Step>{
                       {accounts({"A"}, "A"), true},
                       {orders("A", {"1"}), true},
                       {orders("A", {}), true},
                   };
                 },
                 .check = [](const AppState& s) { EXPECT_TRUE(s.orders.empty()); },
                 .lines = {
                     R"([state] ACCOUNTS: old_current=None new_current=Some("A") available=1)",
                     "[state] Account changed — metrics_cached=false",
                 }});

  // Changes merge into a held list as well: the change to "9" replaces the held one and "5" is
  // appended, so two orders are applied when A becomes current. The full list then replaces both;
  // the change to "2" lands at index 1 and "4" goes to the end.
  all.push_back({.name = "AChangedOrderReplacesItsNamesakeAndKeepsTheOthers",
                 .steps = [] {
                   return std::vector<Step>{
                       {orders("A", {"9"}), false},  // buffered until an account is current
                       {changed_order("A", "9", "FILLED"), false},
                       {changed_order("A", "5", "WORKING"), false},
                       {accounts({"A", "B"}, "A"), true},
                       {orders("A", {"1", "2", "3"}), true},
                       {changed_order("A", "2", "CANCELLED"), true},
                       {changed_order("A", "4", "PENDING"), true},
                       {changed_order("B", "1", "FILLED"), false},
                   };
                 },
                 .check =
                     [](const AppState& s) {
                       EXPECT_EQ(order_ids(s.orders), (std::vector<std::string>{"1", "2", "3", "4"}));
                       // The event for B also carries id "1". The unchanged status here shows that
                       // a matching id is not enough when the account differs.
                       EXPECT_EQ(s.orders[0].status, samples::order("1", "AAPL").status);
                       EXPECT_EQ(s.orders[1].status, "CANCELLED");
                       EXPECT_EQ(s.orders[3].status, "PENDING");
                     },
                 .lines = {
                     R"([state] ACCOUNTS: old_current=None new_current=Some("A") available=2)",
                     "[state] Account changed — metrics_cached=false",
                     R"([state] Applying 2 buffered orders for account A)",
                 }});

  // Metrics for B are cached but not shown while A is current, so the answer is false; the switch
  // to B then takes 222 from the cache and empties the orders. C is not among the accounts, so
  // that switch leaves the state alone and the next one still logs A as the old account.
  all.push_back({.name = "AccountSwitchTakesCachedMetrics",
                 .steps = [] {
                   return std::vector<Step>{
                       {accounts({"A", "B"}, "A"), true},
                       {metrics("B", 222), false},
                       {metrics("", 999), false},
                       {metrics("A", 111), true},
                       {orders("A", {"1"}), true},
                       {switched("C"), false},
                       {switched("B"), true},
                   };
                 },
                 .check =
                     [](const AppState& s) {
                       EXPECT_EQ(s.current_account_id(), "B");
                       ASSERT_TRUE(s.metrics);
                       EXPECT_EQ(s.metrics->equity, 222);
                       EXPECT_TRUE(s.orders.empty());
                       EXPECT_EQ(s.metrics_cache.size(), 2u);  // the empty id is never cached
                       EXPECT_EQ(s.metrics_cache.at("A").equity, 111);
                     },
                 .lines = {
                     R"([state] ACCOUNTS: old_current=None new_current=Some("A") available=2)",
                     "[state] Account changed — metrics_cached=false",
                     R"([state] ACCOUNT_METRICS accountId="B" current=Some("A") matches=false)",
                     R"([state] ACCOUNT_METRICS accountId="" current=Some("A") matches=false)",
                     R"([state] ACCOUNT_METRICS accountId="A" current=Some("A") matches=true)",
                     "[state] Metrics values: equity=Some(111.0) bp=Some(4000.0) openPl=Some(-12.25) dayRpl=Some(1.5)",
                     R"([state] ACCOUNT_SWITCHED: old=Some("A") new=C)",
                     "[state] ACCOUNT_SWITCHED: account C not found in accounts list",
                     R"([state] ACCOUNT_SWITCHED: old=Some("A") new=B)",
                     "[state] Switched to account B, same=false, metrics_cached=true",
                 }});

  // A switch to the same account keeps the lists but still sets metrics from the cache. Here the
  // cache is empty, so the metrics placed directly in the state are lost; an event for A would
  // have cached them.
  all.push_back({.name = "SwitchToTheCurrentAccountKeepsListsAndRereadsTheCache",
                 .start =
                     [] {
                       AppState s;
                       s.current_account = samples::account("A");
                       s.accounts = {samples::account("A")};
                       s.metrics = samples::metrics(5);  // not in the cache
                       s.orders = {samples::order("1", "AAPL", "A")};
                       s.positions = {samples::position("AAPL", "A")};
                       return s;
                     },
                 .steps = [] { return std::vector<Step>{{switched("A"), true}}; },
                 .check =
                     [](const AppState& s) {
                       EXPECT_FALSE(s.metrics);
                       EXPECT_EQ(s.orders.size(), 1u);
                       EXPECT_EQ(s.positions.size(), 1u);
                     },
                 .lines = {
                     R"([state] ACCOUNT_SWITCHED: old=Some("A") new=A)",
                     "[state] Switched to account A, same=true, metrics_cached=false",
                 }});

  // The id decides whether the account changed, not the whole record. With A before and after,
  // metrics and lists are kept and no change is logged, yet the new record replaces the old one,
  // as accountCode shows.
  all.push_back({.name = "AccountsNamingTheCurrentAccountKeepsItsData",
                 .steps = [] {
                   E::Accounts again = std::get<E::Accounts>(accounts({"A", "B"}, "A").kind);
                   again.current_account->accountCode = "NEW-CODE";
                   return std::vector<Step>{
                       {accounts({"A"}, "A"), true}, {metrics("A", 7), true},  {orders("A", {"1"}), true},
                       {positions("A", {samples::position("Q", "A")}), true}, {E(std::move(again)), true},
                   };
                 },
                 .check =
                     [](const AppState& s) {
                       EXPECT_EQ(s.metrics->equity, 7);
                       EXPECT_EQ(s.orders.size(), 1u);
                       EXPECT_EQ(s.positions.size(), 1u);
                       EXPECT_EQ(s.accounts.size(), 2u);
                       EXPECT_EQ(s.current_account->accountCode, "NEW-CODE");
                     },
                 .lines = {
                     R"([state] ACCOUNTS: old_current=None new_current=Some("A") available=1)",
                     "[state] Account changed — metrics_cached=false",
                     R"([state] ACCOUNT_METRICS accountId="A" current=Some("A") matches=true)",
                     "[state] Metrics values: equity=Some(7.0) bp=Some(4000.0) openPl=Some(-12.25) dayRpl=Some(1.5)",
                     R"([state] ACCOUNTS: old_current=Some("A") new_current=Some("A") available=2)",
                 }});

  // Going from A to no account counts as a change, so metrics and orders are cleared. The cache
  // still holds the figures of A, but the second change logs metrics_cached=false because there is
  // no account to look up.
  all.push_back({.name = "AccountsWithoutCurrentAfterAClearsTheAccountsData",
                 .steps = [] {
                   return std::vector<Step>{
                       {accounts({"A"}, "A"), true},
                       {metrics("A", 7), true},
                       {orders("A", {"1"}), true},
                       {accounts({"A"}, std::nullopt), true},
                   };
                 },
                 .check =
                     [](const AppState& s) {
                       EXPECT_FALSE(s.current_account);
                       EXPECT_FALSE(s.metrics);
                       EXPECT_TRUE(s.orders.empty());
                       EXPECT_EQ(s.metrics_cache.size(), 1u);
                     },
                 .lines = {
                     R"([state] ACCOUNTS: old_current=None new_current=Some("A") available=1)",
                     "[state] Account changed — metrics_cached=false",
                     R"([state] ACCOUNT_METRICS accountId="A" current=Some("A") matches=true)",
                     "[state] Metrics values: equity=Some(7.0) bp=Some(4000.0) openPl=Some(-12.25) dayRpl=Some(1.5)",
                     R"([state] ACCOUNTS: old_current=Some("A") new_current=None available=1)",
                     "[state] Account changed — metrics_cached=false",
                 }});

  // While no account is current, metrics for X are shown at once and also cached, unlike lists
  // that name an account. The change from none to X would leave metrics empty if the first event
  // had not filled the cache.
  all.push_back({.name = "MetricsOfAnyAccountCountWhileNoneIsCurrent",
                 .steps = [] { return std::vector<Step>{{metrics("X", 3), true}, {accounts({"X"}, "X"), true}}; },
                 .check =
                     [](const AppState& s) {
                       ASSERT_TRUE(s.metrics);  // taken back from the cache on the account change
                       EXPECT_EQ(s.metrics->equity, 3);
                     },
                 .lines = {
                     R"([state] ACCOUNT_METRICS accountId="X" current=None matches=true)",
                     "[state] Metrics values: equity=Some(3.0) bp=Some(4000.0) openPl=Some(-12.25) dayRpl=Some(1.5)",
                     R"([state] ACCOUNTS: old_current=None new_current=Some("X") available=1)",
                     "[state] Account changed — metrics_cached=true",
                 }});

  // A value absent from an update leaves the stored one alone: bid goes from 10.5 to 10.55, while
  // ask 10.75 and last 10.6 from the updates between survive. A quote holding just a symbol still
  // creates an entry.
  all.push_back({.name = "PriceUpdatesMergeValueByValue",
                 .steps = [] {
                   return std::vector<Step>{
                       {price(PriceQuote{"AAPL", 10.5}), true},
                       {price(PriceQuote{"AAPL", std::nullopt, 10.75}), true},
                       {price(PriceQuote{"AAPL", std::nullopt, std::nullopt, 10.6, 1700, 5000}), true},
                       {price(PriceQuote{"AAPL", 10.55}), true},
                       {price(PriceQuote{"MSFT"}), true},
                   };
                 },
                 .check =
                     [](const AppState& s) {
                       EXPECT_EQ(s.prices.at("AAPL"), (PriceQuote{"AAPL", 10.55, 10.75, 10.6, 1700, 5000}));
                       EXPECT_EQ(s.prices.at("MSFT"), PriceQuote{"MSFT"});
                     },
                 .lines = {
                     "[state] PRICE_UPDATE symbol=AAPL bid=Some(10.5) ask=None last=None",
                     "[state] PRICE_UPDATE symbol=AAPL bid=None ask=Some(10.75) last=None",
                     "[state] PRICE_UPDATE symbol=AAPL bid=None ask=None last=Some(10.6)",
                     "[state] PRICE_UPDATE symbol=AAPL bid=Some(10.55) ask=None last=None",
                     "[state] PRICE_UPDATE symbol=MSFT bid=None ask=None last=None",
                 }});

  // The symbol is the key, and an absent symbol counts as one too, so n2 takes the slot of n1 at
  // index 0. AAPL with id 1 is appended at index 2 and replaced there by the second AAPL of the
  // same event. The empty event writes no line, but its answer is still true.
  all.push_back({.name = "InstrumentsAreReplacedBySymbolInPlace",
                 .steps = [] {
                   Instrument first = samples::instrument("AAPL", "1");
                   Instrument second = samples::instrument("AAPL", "2");
                   second.additionalFields.reset();
                   Instrument nameless_a;
                   nameless_a.id = "n1";
                   Instrument nameless_b;
                   nameless_b.id = "n2";
                   return std::vector<Step>{
                       {E::Instrument{{nameless_a, samples::instrument("MSFT", "3")}}, true},
                       {E::Instrument{{first, second, nameless_b}}, true},
                       {E::Instrument{}, true},
                   };
                 },
                 .check =
                     [](const AppState& s) {
                       ASSERT_EQ(s.instruments.size(), 3u);
                       EXPECT_EQ(s.instruments[0].id, "n2");  // replaced where it stood
                       EXPECT_EQ(s.instruments[1].symbol, "MSFT");
                       EXPECT_EQ(s.instruments[2].id, "2");
                       EXPECT_FALSE(s.instruments[2].additionalFields);  // nothing of the old entry survives
                     },
                 .lines = {
                     "[state] INSTRUMENT sym=None additionalFields=None",
                     R"([state] INSTRUMENT sym=Some("MSFT") additionalFields=Some({"EASY_TO_BORROW": "true", "SECTOR": "Tech"}))",
                     R"([state] INSTRUMENT sym=Some("AAPL") additionalFields=Some({"EASY_TO_BORROW": "true", "SECTOR": "Tech"}))",
                     R"([state] INSTRUMENT sym=Some("AAPL") additionalFields=None)",
                     "[state] INSTRUMENT sym=None additionalFields=None",
                 }});

  // Requests are matched by id: L2 shares the symbol GME with L1 and is still appended. The last
  // event replaces the whole record at index 0, so status and quote both come from it.
  all.push_back({.name = "LocateUpdatesReplaceByIdOrAppend",
                 .steps = [] {
                   ShortLocateRequest accepted = samples::locate("L1");
                   accepted.status = ShortLocateStatus::Accepted;
                   return std::vector<Step>{
                       {E::ShortLocateUpdate{samples::locate("L1", false)}, true},
                       {E::ShortLocateUpdate{samples::locate("L2")}, true},
                       {E::ShortLocateUpdate{accepted}, true},
                   };
                 },
                 .check =
                     [](const AppState& s) {
                       ASSERT_EQ(s.short_locate_requests.size(), 2u);
                       EXPECT_EQ(s.short_locate_requests[0].status, ShortLocateStatus::Accepted);
                       EXPECT_TRUE(s.short_locate_requests[0].quote);
                       EXPECT_EQ(s.short_locate_requests[1].id, "L2");
                     },
                 .lines = {
                     "[state] SHORT_LOCATE_UPDATE: id=L1 symbol=GME status=Quoted",
                     "[state] SHORT_LOCATE_UPDATE: id=L2 symbol=GME status=Quoted",
                     "[state] SHORT_LOCATE_UPDATE: id=L1 symbol=GME status=Accepted",
                 }});

  // A code matches an order by orderId ("1") or by orderCode ("CODE-X"). With an empty code the
  // symbol decides: AAPL reaches the orders at index 1 and 3, whose status is REJECTED, and the
  // one at index 0 keeps "no funds". Empty code and symbol together match nothing.
  all.push_back({.name = "RejectionsMarkMatchingOrdersOnly",
                 .start =
                     [] {
                       AppState s;
                       s.orders = {samples::order("1", "AAPL"), samples::order("2", "AAPL"),
                                   samples::order("3", "MSFT"), samples::order("4", "AAPL")};
                       s.orders[1].status = "REJECTED";
                       s.orders[3].status = "REJECTED";
                       s.orders[2].orderCode = "CODE-X";
                       return s;
                     },
                 .steps = [] {
                   return std::vector<Step>{
                       {E::OrderRejection{"1", "", "no funds"}, true},
                       {E::OrderRejection{"", "AAPL", "halted"}, true},
                       {E::OrderRejection{"CODE-X", "", "bad code"}, true},
                       {E::OrderRejection{"nope", "ZZZ", "unmatched"}, false},
                       {E::OrderRejection{"", "", "nothing to match"}, false},
                   };
                 },
                 .check =
                     [](const AppState& s) {
                       EXPECT_EQ(s.orders[0].rejectReason, "no funds");
                       EXPECT_EQ(s.orders[1].rejectReason, "halted");
                       EXPECT_EQ(s.orders[2].rejectReason, "bad code");
                       EXPECT_EQ(s.orders[3].rejectReason, "halted");
                       EXPECT_EQ(s.orders.size(), 4u);
                     },
                 .lines = {
                     "[state] ORDER_REJECTION: code=1 symbol= reason=no funds",
                     "[state] ORDER_REJECTION: code= symbol=AAPL reason=halted",
                     "[state] ORDER_REJECTION: code=CODE-X symbol= reason=bad code",
                     "[state] ORDER_REJECTION: code=nope symbol=ZZZ reason=unmatched",
                     "[state] ORDER_REJECTION: code= symbol= reason=nothing to match",
                 }});

  // The second destinations list replaces the first, so "OLD" is gone. Market depth, trades and
  // ticks write no line. The user settings line gives just the number of keys, and a key with an
  // empty value counts.
  all.push_back({.name = "BookkeepingEventsReplaceTheirFieldAndAnswerFalse",
                 .steps = [] {
                   return std::vector<Step>{
                       {E::ShortLocateDestinations{{"OLD"}}, false},
                       {E::ShortLocateDestinations{{"LOC-A", "LOC \"B\""}}, false},
                       {E::DefaultRoutes{{{"A1", {{"STOCK", "SMART"}}}}}, false},
                       {E::UserSettings{{{"k1", "v1"}, {"k2", ""}}}, false},
                       {E::MarketDepth{"AAPL", {DepthLevel{10, 100, {{"NSDQ", 100}}}}, {}}, false},
                       {E::Trade{"AAPL", "NSDQ", 1700, 10.5, 100}, false},
                       {E::Tick{}, false},
                   };
                 },
                 .check =
                     [](const AppState& s) {
                       EXPECT_EQ(s.short_locate_destinations, (std::vector<std::string>{"LOC-A", "LOC \"B\""}));
                       EXPECT_EQ(s.default_routes.at("A1").at("STOCK"), "SMART");
                       EXPECT_EQ(s.user_settings.size(), 2u);
                       AppState untouched;  // nothing the front end sees has changed
                       // The test body gives every scenario these two connection values, so the
                       // reference state needs them before the texts can be equal.
                       untouched.connected = true;
                       untouched.status = "Connected";
                       EXPECT_EQ(s.serialize(), untouched.serialize());
                     },
                 .lines = {
                     R"([state] SHORT_LOCATE_DESTINATIONS: ["OLD"])",
                     R"([state] SHORT_LOCATE_DESTINATIONS: ["LOC-A", "LOC \"B\""])",
                     R"([state] DEFAULT_ROUTES: {"A1": {"STOCK": "SMART"}})",
                     "[state] USER_SETTINGS: 2 keys",
                 }});
  return all;
}

std::vector<std::string> lines_of(const std::string& captured) {
  std::vector<std::string> out;
  std::istringstream in(captured);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class ApplyEvent : public testing::TestWithParam<Scenario> {};

// Feeds the steps in order, then compares answers, final state and trace. Mismatches are reported
// after the whole sequence, so check sees the end state even when an early answer was wrong.
TEST_P(ApplyEvent, Scenario) {
  const Scenario& sc = GetParam();
  AppState s = sc.start();
  // Both values differ from the defaults, false and "Disconnected", so an event that reset them
  // would be caught below.
  s.connected = true;
  s.status = "Connected";
  const auto steps = sc.steps();
  // Capture begins after state and events are built, so it holds just what apply_event writes.
  // GoogleTest allows one stderr capture at a time, so nothing may return early before
  // GetCapturedStderr; collecting the answers first keeps assertions out of this stretch.
  testing::internal::CaptureStderr();
  std::vector<bool> answers;
  for (const auto& step : steps) answers.push_back(s.apply_event(step.event));
  const std::string captured = testing::internal::GetCapturedStderr();

  for (std::size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(answers[i], steps[i].answer) << "event #" << i;
  sc.check(s);
  EXPECT_TRUE(s.connected);  // no event touches the connection fields
  EXPECT_EQ(s.status, "Connected");
  if (is_debug_enabled()) {
    EXPECT_EQ(lines_of(captured), sc.lines);
  } else {
    EXPECT_EQ(captured, "");
  }
}

// The names become part of the test names, so they must be unique and made of letters, digits or
// underscores. The gate test selects this suite by the text "Sequences/ApplyEvent", so a new
// prefix or class name has to be carried over to its filter.
INSTANTIATE_TEST_SUITE_P(Sequences, ApplyEvent, testing::ValuesIn(scenarios()),
                         [](const testing::TestParamInfo<Scenario>& info) { return info.param.name; });

// Without a current account even the empty id matches. Once A1 is current the comparison is exact:
// "" and "a1" both fail.
TEST(ApplyEventAccountTest, MatchesCurrentAccount) {
  AppState s;
  EXPECT_TRUE(s.matches_current_account(""));
  EXPECT_TRUE(s.matches_current_account("anything"));
  s.current_account = Account{"A1"};
  EXPECT_FALSE(s.matches_current_account(""));
  EXPECT_FALSE(s.matches_current_account("a1"));
  EXPECT_TRUE(s.matches_current_account("A1"));
}

// Odd texts from a peer must neither throw nor break a trace line.
TEST(ApplyEventRobustness, OddTextsNeitherThrowNorChangeTheOutcome) {
  AppState s;
  // \xFF can never occur in UTF-8, and \xC3 needs a continuation byte, which the space after it is
  // not. The newline, quotes, tab and control character put the escaping in the trace to work.
  const std::string odd = "bad \xFF\xC3 \n\"quoted\"\t\x01";
  Instrument i;
  i.symbol = odd;
  i.additionalFields = std::map<std::string, std::string>{{odd, odd}};
  testing::internal::CaptureStderr();
  EXPECT_TRUE(s.apply_event(accounts({odd}, odd)));
  EXPECT_TRUE(s.apply_event(E::Instrument{{i}}));
  // NaN cannot be written as a JSON number, so serialize has to cope with it as well as with the
  // bad bytes.
  EXPECT_TRUE(s.apply_event(price(PriceQuote{odd, std::numeric_limits<double>::quiet_NaN()})));
  EXPECT_FALSE(s.apply_event(E::OrderRejection{odd, odd, odd}));
  EXPECT_FALSE(s.apply_event(E::ShortLocateDestinations{{odd}}));
  // accept returns false for malformed text instead of throwing, and it also refuses invalid
  // UTF-8, so the bad bytes must not reach the output as they are.
  EXPECT_TRUE(nlohmann::json::accept(s.serialize()));
  const std::string captured = testing::internal::GetCapturedStderr();
  if (is_debug_enabled()) {
    // The searched pieces stop before the invalid bytes and start again after them, so the test
    // leaves open how those bytes are shown.
    EXPECT_NE(captured.find(R"(sym=Some("bad )"), std::string::npos);
    // The raw string looks for a backslash followed by n, not a line break: escaping keeps the
    // message on one line.
    EXPECT_NE(captured.find(R"(\n\"quoted\"\t\u{1})"), std::string::npos) << captured;
    EXPECT_NE(captured.find("bid=Some(NaN)"), std::string::npos);
  }
}

// The gate is read once per process, so both settings need a process of their own: run this file's tests
// again as children, once with ORVANE_DEBUG=1 and once without it.
TEST(ApplyEventGate, SameResultsWithAndWithoutOrvaneDebug) {
  // The child sees this variable and skips, so it cannot start children in turn. The filter below
  // leaves this test out too; the check also covers a child run with another filter.
  if (std::getenv("ORVANE_STATE_GATE_CHILD") != nullptr) GTEST_SKIP() << "already the child";
  for (const bool debug : {true, false}) {
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      // rfind with position 0 tests for a prefix. Dropping ORVANE_DEBUG makes the second round
      // truly unset even when the parent has it set, and the "=" spares longer names such as
      // ORVANE_DEBUG_X. GTEST_ variables could change the child's filter, sharding or output.
      if (entry.rfind("ORVANE_DEBUG=", 0) == 0 || entry.rfind("GTEST_", 0) == 0) continue;
      env_strings.emplace_back(entry);
    }
    env_strings.emplace_back("ORVANE_STATE_GATE_CHILD=1");
    if (debug) env_strings.emplace_back("ORVANE_DEBUG=1");
    std::vector<char*> envp;
    // The pointers are taken after the last insertion, since growth of env_strings would move the
    // strings and leave the pointers dangling. The array must end with a null pointer.
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::string filter = "--gtest_filter=Sequences/ApplyEvent.*:ApplyEventRobustness.*";
    std::string self = "/proc/self/exe";
    char* argv[] = {self.data(), filter.data(), nullptr};

    int out[2];
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // GoogleTest writes its report to stdout, so that goes into the pipe; stderr stays as
    // inherited.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t pid = 0;
    // On Linux /proc/self/exe leads to the running binary, so the child is this same program
    // whatever the working directory. posix_spawn returns the error number itself, so 0 means
    // success.
    ASSERT_EQ(posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its copy of the write end, or read would never report end of file
    // and the loop below would hang.
    close(out[1]);
    std::string report;
    char buf[4096];
    // Draining the pipe comes before waitpid: a child with more output than the pipe can hold
    // would block on writing while the parent waited for it to exit. The loop ends at end of file
    // or on an error.
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // WEXITSTATUS has meaning only after a normal exit, so WIFEXITED is tested first; a child
    // killed by a signal fails here.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "ORVANE_DEBUG " << (debug ? "set" : "unset")
                                                               << ":\n" << report;
    // A zero status could also come from a process that ended before it reported, so the summary
    // line is required too.
    EXPECT_NE(report.find("[  PASSED  ]"), std::string::npos) << report;
  }
}

}  // namespace
}  // namespace orvane::core
