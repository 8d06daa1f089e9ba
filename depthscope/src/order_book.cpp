#include "depthscope/order_book.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace orvane::depthscope {
namespace {

// price × 10000 rounded half away from zero, saturating at the limits of the type; NaN gives 0.
// Rounded by hand: std::round is a library call on baseline x86-64, and this runs on every update.
std::int64_t price_key(double price) {
  const double scaled = price * 10000.0;
  constexpr double kTwo52 = 4503599627370496.0;  // from here on every double is a whole number
  constexpr double kTwo63 = 9223372036854775808.0;
  if (std::fabs(scaled) < kTwo52) {
    const auto whole = static_cast<std::int64_t>(scaled);         // toward zero
    const double fraction = scaled - static_cast<double>(whole);  // exact
    if (fraction >= 0.5) return whole + 1;
    if (fraction <= -0.5) return whole - 1;
    return whole;
  }
  if (std::isnan(scaled)) return 0;
  if (scaled >= kTwo63) return std::numeric_limits<std::int64_t>::max();
  if (scaled < -kTwo63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(scaled);
}

// Largest size first; rows of equal size keep the order they were met in. The rows are sorted, not
// the (exchange, size) pairs, so no text moves.
void sort_contributors(std::vector<const BookRow*>& c) {
  const auto larger = [](const BookRow* a, const BookRow* b) { return a->size > b->size; };
  if (c.size() > 20) {
    std::stable_sort(c.begin(), c.end(), larger);
    return;
  }
  for (std::size_t i = 1; i < c.size(); ++i) {
    const BookRow* row = c[i];
    std::size_t j = i;
    for (; j > 0 && larger(row, c[j - 1]); --j) c[j] = c[j - 1];
    c[j] = row;
  }
}

}  // namespace

const BookRow* BookRows::find(std::int32_t position) const {
  if (position >= 0 && position < kDenseLimit) {
    const auto p = static_cast<std::size_t>(position);
    return p < dense_.size() && dense_[p].present ? &dense_[p].row : nullptr;
  }
  const auto it = sparse_.find(position);
  return it == sparse_.end() ? nullptr : &it->second;
}

void BookRows::set(std::int32_t position, std::string_view exchange, double price, std::int64_t size) {
  BookRow* row = nullptr;
  bool added = false;
  if (position >= 0 && position < kDenseLimit) {
    const auto p = static_cast<std::size_t>(position);
    if (p >= dense_.size()) dense_.resize(p + 1);
    Slot& slot = dense_[p];
    added = !slot.present;
    slot.present = true;
    row = &slot.row;
  } else {
    auto [it, inserted] = sparse_.try_emplace(position);
    added = inserted;
    row = &it->second;
  }
  const std::int64_t key = price_key(price);
  if (added) {
    ++count_;
    join(key, position);
  } else if (const std::int64_t old_key = price_key(row->price); old_key != key) {
    leave(old_key, position);
    join(key, position);
  }
  row->exchange.assign(exchange);  // keeps the old row's buffer
  row->price = price;
  row->size = size;
}

bool BookRows::erase(std::int32_t position) {
  if (position >= 0 && position < kDenseLimit) {
    const auto p = static_cast<std::size_t>(position);
    if (p >= dense_.size() || !dense_[p].present) return false;
    dense_[p].present = false;
    leave(price_key(dense_[p].row.price), position);
  } else {
    const auto it = sparse_.find(position);
    if (it == sparse_.end()) return false;
    leave(price_key(it->second.price), position);
    sparse_.erase(it);
  }
  --count_;
  return true;
}

void BookRows::join(std::int64_t key, std::int32_t position) {
  std::vector<std::int32_t>& positions = levels_[key].positions;
  positions.insert(std::upper_bound(positions.begin(), positions.end(), position), position);
}

void BookRows::leave(std::int64_t key, std::int32_t position) {
  const auto level = levels_.find(key);
  std::vector<std::int32_t>& positions = level->second.positions;
  positions.erase(std::lower_bound(positions.begin(), positions.end(), position));
  if (positions.empty()) levels_.erase(level);
}

OrderBook::OrderBook(std::string symbol_) : symbol(std::move(symbol_)), last_update(std::chrono::steady_clock::now()) {}

void OrderBook::apply_update(const DepthUpdate& update) {
  BookRows& side = update.side == BookSide::Bid ? bids : asks;
  if (update.operation != DepthOperation::Delete && update.size != 0) {
    side.set(update.position, update.exchange, update.price, update.size);
  } else {
    side.erase(update.position);
  }
  last_update = std::chrono::steady_clock::now();
  ++update_count;
}

// The running best gives way only to a price strictly better than itself, so a NaN never wins over a
// real price and of 0.0 and -0.0 the first met stays (std::fmax and std::fmin may give either).
double higher(double best, double price) {
  return std::isnan(best) || price > best ? price : best;
}
double lower(double best, double price) {
  return std::isnan(best) || price < best ? price : best;
}

// Every row of a higher level is priced above every row of a lower one, so the best price is that of
// the first level holding a real price; within it the rows are folded in the order the whole side
// would be, which gives the same value.
template <class It>
std::optional<double> OrderBook::best_price(const BookRows& rows, It first, It last, double (*better)(double, double)) {
  if (rows.empty()) return std::nullopt;
  for (; first != last; ++first) {
    const BookRows::Level& level = first->second;
    double best = rows.row_at(level.positions.front()).price;
    for (std::size_t i = 1; i < level.positions.size(); ++i) best = better(best, rows.row_at(level.positions[i]).price);
    if (!std::isnan(best)) return best;
  }
  return std::numeric_limits<double>::quiet_NaN();  // every row is priced NaN
}

std::optional<double> OrderBook::best_bid() const {
  return best_price(bids, bids.levels_.rbegin(), bids.levels_.rend(), higher);
}

std::optional<double> OrderBook::best_ask() const {
  return best_price(asks, asks.levels_.begin(), asks.levels_.end(), lower);
}

AggregatedLevel OrderBook::aggregate(const BookRows& rows, const BookRows::Level& level) {
  thread_local std::vector<const BookRow*> contributors;
  contributors.clear();
  std::uint64_t total = 0;  // wrapping sum of the sizes
  for (const std::int32_t p : level.positions) {
    const BookRow& row = rows.row_at(p);
    contributors.push_back(&row);
    total += static_cast<std::uint64_t>(row.size);
  }
  AggregatedLevel out;
  out.price = contributors.front()->price;
  out.total_size = static_cast<std::int64_t>(total);
  sort_contributors(contributors);
  out.exchanges.reserve(contributors.size());
  for (const BookRow* row : contributors) out.exchanges.emplace_back(row->exchange, row->size);
  if (contributors.capacity() > 4096) contributors = {};  // one huge level does not keep its memory
  return out;
}

std::vector<AggregatedLevel> OrderBook::aggregated_side(const BookRows& rows, std::size_t depth, bool descending) {
  std::vector<AggregatedLevel> out;
  if (depth == 0 || rows.empty()) return out;
  out.reserve(std::min(depth, rows.levels_.size()));
  // Levels by key are levels by price, except one whose first row is priced NaN (key 0, at most one
  // such level): it has no place in that order and comes last.
  const BookRows::Level* nan_level = nullptr;
  const auto take = [&](const BookRows::Level& level) {
    if (std::isnan(rows.row_at(level.positions.front()).price)) {
      nan_level = &level;
    } else {
      out.push_back(aggregate(rows, level));
    }
    return out.size() < depth;
  };
  if (descending) {
    for (auto it = rows.levels_.rbegin(); it != rows.levels_.rend() && take(it->second); ++it) {
    }
  } else {
    for (auto it = rows.levels_.begin(); it != rows.levels_.end() && take(it->second); ++it) {
    }
  }
  if (nan_level != nullptr && out.size() < depth) out.push_back(aggregate(rows, *nan_level));
  return out;
}

std::vector<AggregatedLevel> OrderBook::asks_above(double best_bid, std::size_t depth) const {
  if (!(best_bid > 0.0)) return aggregated_side(asks, depth, false);
  std::vector<AggregatedLevel> out;
  if (depth == 0) return out;
  // Rounding is monotonic: a level keyed below the best bid's key is priced below it, one keyed above
  // it above, and only the level sharing its key (or one priced NaN there) needs its price looked at.
  for (auto it = asks.levels_.lower_bound(price_key(best_bid)); it != asks.levels_.end() && out.size() < depth; ++it) {
    if (asks.row_at(it->second.positions.front()).price > best_bid) out.push_back(aggregate(asks, it->second));
  }
  return out;
}

}  // namespace orvane::depthscope
