/*
 * Checks how an order book stores rows by position and derives price levels, best prices and JSON
 * from them. Updates go in through apply_update, or rows are set directly on a side, and the
 * outcome is read back through for_each, aggregated_side, asks_above and the best-price calls.
 * Small tables fix single rules with hand-worked results. A long pseudo-random run then compares
 * the book after every update with plain reference functions that recompute everything from the
 * rows, so a change to the rules has to be made in those functions too.
 */
#include "depthscope/order_book.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "printers.hpp"

namespace orvane::depthscope {
namespace {

using Rows = std::vector<std::pair<std::int32_t, BookRow>>;

// Lists a side in the order for_each visits it. The tables compare these lists as vectors, so they
// also require ascending positions: rows inserted at 100000 and then 4095 must come back with 4095
// first.
Rows rows_of(const BookRows& side) {
  Rows out;
  side.for_each([&](std::int32_t p, const BookRow& r) { out.emplace_back(p, r); });
  return out;
}

// Bypasses apply_update, so a row of size 0 is stored here, while the same size in an update
// deletes the row. The contributor-order test relies on that for its zero-sized row.
BookRows side_of(const Rows& rows) {
  BookRows side;
  for (const auto& [p, r] : rows) side.set(p, r.exchange, r.price, r.size);
  return side;
}

// The default exchange differs between bid and ask, and the expected rows in the tables spell it
// out, so a changed default breaks them.
DepthUpdate bid(std::int32_t p, DepthOperation op, double price, std::int64_t size, std::string ex = "NSDQ") {
  return {p, BookSide::Bid, op, price, size, std::move(ex)};
}
DepthUpdate ask(std::int32_t p, DepthOperation op, double price, std::int64_t size, std::string ex = "ARCA") {
  return {p, BookSide::Ask, op, price, size, std::move(ex)};
}

constexpr auto kIns = DepthOperation::Insert;
constexpr auto kUpd = DepthOperation::Update;
constexpr auto kDel = DepthOperation::Delete;
constexpr std::int32_t kI32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kI32Min = std::numeric_limits<std::int32_t>::min();

// A side without rows has no best price at all; nullopt keeps that apart from a real price of 0.
TEST(OrderBook, StartsEmpty) {
  const OrderBook book("AAPL");
  EXPECT_EQ(book.symbol, "AAPL");
  EXPECT_TRUE(book.bids.empty());
  EXPECT_TRUE(book.asks.empty());
  EXPECT_EQ(book.update_count, 0U);
  EXPECT_EQ(book.best_bid(), std::nullopt);
  EXPECT_EQ(book.best_ask(), std::nullopt);
}

// Positions act as fixed slots. Deleting position 1 of 0, 1 and 2 leaves rows at 0 and 2; the row
// at 2 does not move up.
TEST(OrderBook, AppliesUpdatesToPositionsThatNeverShift) {
  struct Case {
    const char* name;
    std::vector<DepthUpdate> updates;
    Rows bids;
    Rows asks;
  };
  // A size of 0 removes the row under Insert and Update just as Delete does, and deleting an empty
  // position changes nothing. Negative positions and both int32 limits are ordinary slots.
  const Case cases[] = {
      {"insert_replaces_the_whole_row",
       {bid(0, kIns, 10.0, 100), bid(1, kIns, 9.9, 50), bid(0, kIns, 10.1, 70, "EDGX")},
       {{0, {"EDGX", 10.1, 70}}, {1, {"NSDQ", 9.9, 50}}},
       {}},
      {"update_behaves_as_insert",
       {bid(3, kUpd, 10.0, 100), bid(3, kUpd, 10.2, 1, "BATS")},
       {{3, {"BATS", 10.2, 1}}},
       {}},
      {"delete_removes_only_its_row",
       {bid(0, kIns, 10.0, 1), bid(1, kIns, 9.9, 2), bid(2, kIns, 9.8, 3), bid(1, kDel, 0.0, 0)},
       {{0, {"NSDQ", 10.0, 1}}, {2, {"NSDQ", 9.8, 3}}},
       {}},
      {"size_zero_deletes_whatever_the_operation",
       {bid(0, kIns, 10.0, 1), bid(1, kIns, 9.9, 2), bid(0, kIns, 10.0, 0), bid(1, kUpd, 9.9, 0)},
       {},
       {}},
      {"delete_of_an_empty_position_is_no_error", {ask(5, kDel, 0.0, 0)}, {}, {}},
      {"sides_stay_apart",
       {bid(0, kIns, 10.0, 1), ask(0, kIns, 10.1, 2), ask(0, kDel, 0.0, 0)},
       {{0, {"NSDQ", 10.0, 1}}},
       {}},
      {"any_position_the_source_sends",
       {bid(kI32Min, kIns, 1.0, 1), bid(-1, kIns, 2.0, 2), bid(100000, kIns, 3.0, 3), bid(kI32Max, kIns, 4.0, 4),
        bid(4095, kIns, 5.0, 5), bid(4096, kIns, 6.0, 6), bid(-1, kDel, 0, 0)},
       {{kI32Min, {"NSDQ", 1.0, 1}},
        {4095, {"NSDQ", 5.0, 5}},
        {4096, {"NSDQ", 6.0, 6}},
        {100000, {"NSDQ", 3.0, 3}},
        {kI32Max, {"NSDQ", 4.0, 4}}},
       {}},
  };
  for (const Case& c : cases) {
    OrderBook book("X");
    for (const DepthUpdate& u : c.updates) book.apply_update(u);
    EXPECT_EQ(rows_of(book.bids), c.bids) << c.name;
    EXPECT_EQ(rows_of(book.asks), c.asks) << c.name;
    EXPECT_EQ(book.bids.size(), c.bids.size()) << c.name;
    // Updates that change no row are counted as well, so the deletion of an empty position still
    // gives a count of 1.
    EXPECT_EQ(book.update_count, c.updates.size()) << c.name << ": every update counts";
  }
}

TEST(OrderBook, EveryUpdateMovesTheLastUpdateTime) {
  OrderBook book("X");
  const auto created = book.last_update;
  // Deletes from an empty book, the case where no row changes and a shortcut could skip the time
  // and the count.
  book.apply_update(bid(9, kDel, 0.0, 0));
  // Allows equality because two clock readings this close together can be the same.
  EXPECT_GE(book.last_update, created);
  EXPECT_EQ(book.update_count, 1U);
}

// The best bid of 10.2 sits at position 7, so price decides and not the lowest position. The best
// ask of 9.9 lies below that bid and is still reported: the removal of crossed asks belongs to
// asks_above only.
TEST(OrderBook, BestPricesComeFromTheRawRowsEvenWhenCrossed) {
  OrderBook book("X");
  for (const auto& u : {bid(0, kIns, 10.0, 1), bid(7, kIns, 10.2, 1), bid(3, kIns, 9.5, 1), ask(0, kIns, 10.1, 1),
                        ask(1, kIns, 9.9, 1), ask(2, kIns, 10.3, 1)}) {
    book.apply_update(u);
  }
  EXPECT_EQ(book.best_bid(), 10.2);
  EXPECT_EQ(book.best_ask(), 9.9);
}

// The NaN row is met first on both sides, and a search that only asks whether a later price is
// better would keep it, since comparisons with NaN are false.
TEST(OrderBook, NaNRowNeverBecomesTheBestPrice) {
  OrderBook book("X");
  book.apply_update(bid(0, kIns, std::nan(""), 1));
  book.apply_update(bid(1, kIns, 10.0, 1));
  book.apply_update(ask(0, kIns, std::nan(""), 1));
  book.apply_update(ask(1, kIns, 10.5, 1));
  EXPECT_EQ(book.best_bid(), 10.0);
  EXPECT_EQ(book.best_ask(), 10.5);
}

using Levels = std::vector<AggregatedLevel>;

// Rows share a level when their price times 10000 rounds to the same integer. Thus 10.25003 gives
// 102500.3 and joins 10.25 at key 102500, while 10.2501 gets key 102501. The level shows the price
// of the first row met, not the rounded one.
TEST(OrderBook, AggregatesRowsByPriceKey) {
  constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* name;
    Rows rows;
    std::size_t depth;
    bool descending;
    Levels want;
  };
  // Contributors are listed by falling size and not merged, so one exchange can appear twice in a
  // level. Prices too large for the key share its extreme value: 1e300 and 2e300 become one level,
  // as do -1e300 and minus infinity.
  const Case cases[] = {
      {"two_exchanges_one_level_largest_first",
       {{0, {"ARCA", 10.25, 200}}, {1, {"NSDQ", 10.25, 300}}},
       30,
       true,
       {{10.25, 500, {{"NSDQ", 300}, {"ARCA", 200}}}}},
      {"same_exchange_twice_gives_two_pairs",
       {{0, {"NSDQ", 10.25, 300}}, {1, {"NSDQ", 10.25, 200}}},
       30,
       true,
       {{10.25, 500, {{"NSDQ", 300}, {"NSDQ", 200}}}}},
      {"a_tenth_of_a_cent_apart_is_two_levels",
       {{0, {"A", 10.25, 1}}, {1, {"B", 10.2501, 2}}},
       30,
       true,
       {{10.2501, 2, {{"B", 2}}}, {10.25, 1, {{"A", 1}}}}},
      {"within_the_rounding_is_one_level_at_the_first_rows_price",
       {{0, {"A", 10.25003, 1}}, {1, {"B", 10.25, 2}}},
       30,
       true,
       {{10.25003, 3, {{"B", 2}, {"A", 1}}}}},
      {"bids_fall_and_asks_rise",
       {{0, {"A", 10.0, 1}}, {1, {"B", 10.2, 1}}, {2, {"C", 10.1, 1}}},
       30,
       false,
       {{10.0, 1, {{"A", 1}}}, {10.1, 1, {{"C", 1}}}, {10.2, 1, {{"B", 1}}}}},
      {"cut_to_depth_after_ordering",
       {{0, {"A", 10.0, 1}}, {1, {"B", 10.2, 1}}, {2, {"C", 10.1, 1}}},
       2,
       true,
       {{10.2, 1, {{"B", 1}}}, {10.1, 1, {{"C", 1}}}}},
      // 0.00025 × 10000 is exactly 2.5: away from zero it joins 0.0003 (key 3), not 0.0002 (key 2).
      {"halves_round_away_from_zero",
       {{0, {"A", 0.00025, 1}},
        {1, {"B", 0.0003, 2}},
        {2, {"C", 0.0002, 4}},
        {3, {"D", -0.00025, 8}},
        {4, {"E", -0.0003, 16}}},
       30,
       false,
       {{-0.00025, 24, {{"E", 16}, {"D", 8}}}, {0.0002, 4, {{"C", 4}}}, {0.00025, 3, {{"B", 2}, {"A", 1}}}}},
      {"depth_zero_is_empty", {{0, {"A", 10.0, 1}}}, 0, true, {}},
      {"depth_beyond_the_levels_keeps_all",
       {{0, {"A", 10.0, 1}}, {1, {"B", 9.0, 2}}},
       OrderBook::kAllLevels,
       true,
       {{10.0, 1, {{"A", 1}}}, {9.0, 2, {{"B", 2}}}}},
      {"empty_side", {}, 30, true, {}},
      {"sizes_sum_with_wrapping",
       {{0, {"A", 1.0, kI64Max}}, {1, {"B", 1.0, 1}}},
       30,
       true,
       {{1.0, std::numeric_limits<std::int64_t>::min(), {{"A", kI64Max}, {"B", 1}}}}},
      {"huge_prices_share_the_saturated_key",
       {{0, {"A", 1e300, 1}},
        {1, {"B", 2e300, 2}},
        {2, {"C", -1e300, 3}},
        {3, {"D", -std::numeric_limits<double>::infinity(), 4}}},
       30,
       true,
       {{1e300, 3, {{"B", 2}, {"A", 1}}}, {-1e300, 7, {{"D", 4}, {"C", 3}}}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OrderBook::aggregated_side(side_of(c.rows), c.depth, c.descending), c.want) << c.name;
  }
}

TEST(OrderBook, OrdersManyContributorsBySizeKeepingTiesInTheOrderMet) {
  // 25 rows at one price, so the longer sort path is taken; names record where each row was met.
  Rows rows;
  // The sizes repeat 0, 2, 4, 1, 3, so each one occurs five times and ties are certain. Position
  // and name carry the same number, which makes the order met readable from the name.
  for (std::int32_t p = 0; p < 25; ++p) rows.push_back({p, {"E" + std::to_string(p), 10.0, (p * 7) % 5}});
  const auto levels = OrderBook::aggregated_side(side_of(rows), 30, true);
  ASSERT_EQ(levels.size(), 1U);
  const auto& ex = levels[0].exchanges;
  ASSERT_EQ(ex.size(), 25U);
  for (std::size_t i = 1; i < ex.size(); ++i) {
    ASSERT_GE(ex[i - 1].second, ex[i].second);
    if (ex[i - 1].second == ex[i].second) {
      // Cuts off the leading E and compares numerically, since as text E10 would come before E2.
      EXPECT_LT(std::stoi(ex[i - 1].first.substr(1)), std::stoi(ex[i].first.substr(1)));
    }
  }
  // The same rows in a level of 5 come out in the same order.
  Rows five(rows.begin(), rows.begin() + 5);
  const auto small = OrderBook::aggregated_side(side_of(five), 30, true);
  EXPECT_EQ(small[0].exchanges,
            (std::vector<std::pair<std::string, std::int64_t>>{{"E2", 4}, {"E4", 3}, {"E1", 2}, {"E3", 1}, {"E0", 0}}));
}

// NaN goes last whether prices rise or fall, so a cut to depth drops it before any real price.
TEST(OrderBook, NaNPricedLevelComesLast) {
  const Rows rows{{0, {"N", std::nan(""), 1}}, {1, {"A", 10.0, 1}}, {2, {"B", 9.0, 1}}};
  for (const bool descending : {true, false}) {
    const auto levels = OrderBook::aggregated_side(side_of(rows), 30, descending);
    ASSERT_EQ(levels.size(), 3U);
    EXPECT_TRUE(std::isnan(levels[2].price));
    EXPECT_EQ(levels[0].price, descending ? 10.0 : 9.0);
  }
  EXPECT_EQ(OrderBook::aggregated_side(side_of(rows), 2, true).size(), 2U);
}

TEST(OrderBook, LargeSideAggregatesLikeASmallOne) {
  // Many levels go through the partial sort; the result must equal the full ordering cut to depth.
  Rows rows;
  // 389 and 1000 have no common factor, so the 1000 rows get 1000 different prices in scattered
  // order, a cent apart: position 1 gets 103.89, position 2 gets 107.78. Each row forms its own
  // level, which the strict comparison below depends on.
  for (std::int32_t p = 0; p < 1000; ++p) {
    rows.push_back({p, {"X", 100.0 + ((p * 389) % 1000) * 0.01, p + 1}});
  }
  const BookRows side = side_of(rows);
  const auto all = OrderBook::aggregated_side(side, OrderBook::kAllLevels, true);
  ASSERT_EQ(all.size(), 1000U);
  for (std::size_t i = 1; i < all.size(); ++i) ASSERT_GT(all[i - 1].price, all[i].price);
  const auto top = OrderBook::aggregated_side(side, 30, true);
  EXPECT_EQ(top, Levels(all.begin(), all.begin() + 30));
}

// The Part's aggregation from scratch: the rows in the order the side meets them, levels created at
// their first row, contributors and levels by stable sorts (a level priced NaN last).
Levels reference_levels(const BookRows& side, std::size_t depth, bool descending) {
  Levels levels;
  // Holds an index into levels, because a pointer or reference would become invalid when the
  // vector grows.
  std::map<std::int64_t, std::size_t> by_key;
  side.for_each([&](std::int32_t, const BookRow& r) {
    // NaN takes key 0, so it shares a level with prices that round to zero, and that level is
    // priced NaN only if the NaN row was met first.
    const double scaled = std::isnan(r.price) ? 0.0 : std::round(r.price * 10000.0);
    // Converting a double outside the int64 range is undefined, so the value is clamped first. The
    // bound of 9.2e18 lies a little below the real limit of about 9.22e18.
    const auto key = scaled >= 9.2e18    ? std::numeric_limits<std::int64_t>::max()
                     : scaled <= -9.2e18 ? std::numeric_limits<std::int64_t>::min()
                                         : static_cast<std::int64_t>(scaled);
    // The size before the insertion is the index the new level will get, so the push below must
    // follow directly whenever a key was added.
    const auto [it, added] = by_key.try_emplace(key, levels.size());
    if (added) levels.push_back({r.price, 0, {}});
    AggregatedLevel& l = levels[it->second];
    // Adds as unsigned because signed overflow is undefined; the largest int64 plus 1 wraps to the
    // smallest, as the table expects.
    l.total_size = static_cast<std::int64_t>(static_cast<std::uint64_t>(l.total_size) + static_cast<std::uint64_t>(r.size));
    l.exchanges.emplace_back(r.exchange, r.size);
  });
  for (AggregatedLevel& l : levels) {
    std::stable_sort(l.exchanges.begin(), l.exchanges.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
  }
  std::stable_sort(levels.begin(), levels.end(), [&](const AggregatedLevel& a, const AggregatedLevel& b) {
    // Ranks a real price before NaN and two NaN prices as equal. Plain comparisons would make NaN
    // equal to everything, which is no valid ordering for a sort.
    if (std::isnan(a.price) || std::isnan(b.price)) return !std::isnan(a.price) && std::isnan(b.price);
    return descending ? a.price > b.price : a.price < b.price;
  });
  if (levels.size() > depth) levels.resize(depth);
  return levels;
}

// What the ladder shows of the asks: every level, those not above a positive best bid removed, then cut.
Levels reference_asks(const BookRows& asks, double best_bid, std::size_t depth) {
  // Asks for all levels, since cutting first could spend the depth on levels that are then
  // removed. With asks 10.0, 10.1 and 10.2, a bid of 10.05 and depth 2, the answer is 10.1 and
  // 10.2, not 10.1 alone.
  Levels levels = reference_levels(asks, OrderBook::kAllLevels, false);
  // The negated comparison also removes a level priced NaN, which a test for "at or below" would
  // keep. A bid that is zero, negative or NaN removes nothing.
  if (best_bid > 0.0) std::erase_if(levels, [&](const AggregatedLevel& l) { return !(l.price > best_bid); });
  if (levels.size() > depth) levels.resize(depth);
  return levels;
}

// The first row met, then whichever further row is strictly better: NaN never wins, and of 0.0 and -0.0
// the first met stays.
std::optional<double> reference_best(const BookRows& side, bool highest) {
  std::optional<double> best;
  side.for_each([&](std::int32_t, const BookRow& r) {
    // A NaN held so far gives way to whatever comes next, so the result is NaN only when every row
    // is priced NaN.
    if (!best || std::isnan(*best) || (highest ? r.price > *best : r.price < *best)) best = r.price;
  });
  return best;
}

// Equal, where a NaN equals a NaN and 0.0 differs from -0.0 (the JSON of the two differs).
bool same_price(std::optional<double> a, std::optional<double> b) {
  if (a && b && std::isnan(*a)) return std::isnan(*b);
  return a == b && (!a || std::signbit(*a) == std::signbit(*b));
}

// Compares prices through same_price, as ordinary equality would fail two matching NaN levels and
// miss a changed sign of zero. Contributors must agree in order too.
testing::AssertionResult same_ladder(const Levels& got, const Levels& want) {
  const auto same = [](const AggregatedLevel& a, const AggregatedLevel& b) {
    return same_price(a.price, b.price) && a.total_size == b.total_size && a.exchanges == b.exchanges;
  };
  if (std::ranges::equal(got, want, same)) return testing::AssertionSuccess();
  return testing::AssertionFailure() << testing::PrintToString(got) << "\n  expected " << testing::PrintToString(want);
}

// The book keeps its levels up to date as rows come, move between prices and go; after every update
// its ladder, its crossed-ask cut and its best prices must be what a pass over the rows gives. Few
// positions and prices on purpose: rows keep meeting at a level, leaving it and emptying it.
TEST(OrderBook, LevelsKeptAsUpdatesArriveMatchAPassOverTheRows) {
  // Several prices meet at one key: 10.01 with 10.01003, 10.0 with 10.00004, and NaN, 0.0, -0.0
  // and 0.00004 all at key 0. The price shown for such a level changes when its first row leaves,
  // which is the hard case for levels kept up to date.
  const double prices[] = {10.0,  10.01,   10.01003, 9.99, 10.02, 10.0,   std::nan(""), 0.0,
                           -0.0,  0.00004, 1e300,    -1.0, 10.03, 9.98,   10.00004,     10.015};
  const std::int32_t positions[] = {0, 1, 2, 3, 4, 5, 7, 11, 4095, 4096, 5000, -1, -7, kI32Max, kI32Min};
  const char* const exchanges[] = {"NSDQ", "ARCA", "EDGX"};
  // The fixed seed makes every run the same, so a reported step can be reproduced. It must not be
  // 0, because shifts and exclusive-ors would then yield 0 for ever.
  std::uint32_t x = 2463534242U;
  const auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  };
  OrderBook book("X");
  for (int step = 0; step < 6000; ++step) {
    // One draw supplies all the fields through different bits. About six in ten operations are
    // updates, two inserts and two deletes; sizes of 0 remove further rows, so levels empty often.
    const std::uint32_t r = next();
    const auto op = r % 10 < 6 ? kUpd : r % 10 < 8 ? kIns : kDel;
    const double price = prices[(r >> 4) % std::size(prices)];
    const std::int64_t size = (r >> 8) % 9 == 0 ? 0 : static_cast<std::int64_t>((r >> 12) % 5);
    const std::int32_t position = positions[(r >> 16) % std::size(positions)];
    book.apply_update({position, (r >> 24) & 1 ? BookSide::Bid : BookSide::Ask, op, price, size,
                       exchanges[(r >> 26) % 3]});

    // The top four bits choose all levels for a quarter of their values and a depth from 0 to 5
    // for the rest.
    const std::size_t depth = (r >> 28) % 4 == 0 ? OrderBook::kAllLevels : (r >> 28) % 6;
    ASSERT_TRUE(same_ladder(OrderBook::aggregated_side(book.bids, depth, true), reference_levels(book.bids, depth, true)))
        << "step " << step;
    ASSERT_TRUE(
        same_ladder(OrderBook::aggregated_side(book.asks, depth, false), reference_levels(book.asks, depth, false)))
        << "step " << step;
    const auto best_bid = book.best_bid();
    // Besides the book's own best bid, with 0.0 standing for none, the fixed bids probe the cut
    // inside a single key: an ask level priced 10.01003 stays above a bid of 10.01, but one priced
    // 10.01 is removed by a bid of 10.01003. The -1.0 must remove nothing.
    for (const double b : {best_bid.value_or(0.0), 10.01, 10.01003, 0.00002, -1.0}) {
      ASSERT_TRUE(same_ladder(book.asks_above(b, depth), reference_asks(book.asks, b, depth)))
          << "step " << step << " bid " << b;
    }
    ASSERT_TRUE(same_price(best_bid, reference_best(book.bids, true))) << "step " << step;
    ASSERT_TRUE(same_price(book.best_ask(), reference_best(book.asks, false))) << "step " << step;
  }
}

// The ordered type keeps fields as they were written, so its text fixes their order; the plain
// type sorts its keys and is therefore compared by value. An empty exchange name is still written
// as a pair.
TEST(AggregatedLevel, JsonHasPriceTotalSizeAndExchangePairs) {
  const AggregatedLevel level{10.25, 500, {{"NSDQ", 300}, {"", 200}}};
  const nlohmann::ordered_json ordered = level;
  EXPECT_EQ(ordered.dump(), R"({"price":10.25,"total_size":500,"exchanges":[["NSDQ",300],["",200]]})");
  const nlohmann::json plain = level;
  EXPECT_EQ(plain, nlohmann::json::parse(ordered.dump()));
}

}  // namespace
}  // namespace orvane::depthscope
