#include "depthscope/order_book.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <utility>

namespace orvane::depthscope {
namespace {

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

// price × 10000 rounded half away from zero, saturating at the limits of the type; NaN gives 0.
// Rounded by hand: std::round is a library call on baseline x86-64, and this runs once per row.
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

struct LevelAcc {
  std::int64_t key;
  double price;
  std::uint64_t total;  // wrapping sum of the sizes
  std::uint32_t first;  // rows of the level, linked in the order they were met
  std::uint32_t last;
  std::uint32_t count;
};

// Reused from call to call, so a redraw allocates only the levels it returns.
struct AggregationScratch {
  std::vector<std::uint32_t> table;  // open addressing: level index, or kNone
  std::vector<LevelAcc> levels;
  std::vector<const BookRow*> rows;
  std::vector<std::uint32_t> next_row;
  std::vector<std::uint32_t> order;
  std::vector<const BookRow*> contributors;

  void trim() {
    constexpr std::size_t kKept = 1U << 16;
    if (table.capacity() > 2 * kKept)
      *this = AggregationScratch{};
    else if (rows.capacity() > kKept)
      *this = AggregationScratch{};
  }
};

std::size_t slot_of(std::int64_t key, std::size_t mask) {
  const auto h = static_cast<std::uint64_t>(key) * 0x9E3779B97F4A7C15ULL;
  return static_cast<std::size_t>(h ^ (h >> 29)) & mask;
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
  if (position >= 0 && position < kDenseLimit) {
    const auto p = static_cast<std::size_t>(position);
    if (p >= dense_.size()) dense_.resize(p + 1);
    Slot& slot = dense_[p];
    if (!slot.present) ++count_;
    slot.present = true;
    row = &slot.row;
  } else {
    auto [it, inserted] = sparse_.try_emplace(position);
    if (inserted) ++count_;
    row = &it->second;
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
    --count_;
    return true;
  }
  if (sparse_.erase(position) == 0) return false;
  --count_;
  return true;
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

std::optional<double> OrderBook::best_bid() const {
  std::optional<double> best;
  // fmax: a NaN price never wins over a real one.
  bids.for_each([&](std::int32_t, const BookRow& row) { best = best ? std::fmax(*best, row.price) : row.price; });
  return best;
}

std::optional<double> OrderBook::best_ask() const {
  std::optional<double> best;
  asks.for_each([&](std::int32_t, const BookRow& row) { best = best ? std::fmin(*best, row.price) : row.price; });
  return best;
}

std::vector<AggregatedLevel> OrderBook::aggregated_side(const BookRows& rows, std::size_t depth, bool descending) {
  std::vector<AggregatedLevel> out;
  if (depth == 0 || rows.empty()) return out;

  thread_local AggregationScratch s;
  s.levels.clear();
  s.rows.clear();
  s.next_row.clear();
  s.order.clear();
  const std::size_t capacity = std::max<std::size_t>(16, std::bit_ceil(2 * rows.size()));
  const std::size_t mask = capacity - 1;
  s.table.assign(capacity, kNone);

  rows.for_each([&](std::int32_t, const BookRow& row) {
    const auto r = static_cast<std::uint32_t>(s.rows.size());
    s.rows.push_back(&row);
    s.next_row.push_back(kNone);
    const std::int64_t key = price_key(row.price);
    std::size_t h = slot_of(key, mask);
    while (s.table[h] != kNone && s.levels[s.table[h]].key != key) h = (h + 1) & mask;
    if (s.table[h] == kNone) {
      s.table[h] = static_cast<std::uint32_t>(s.levels.size());
      s.levels.push_back(LevelAcc{key, row.price, 0, r, r, 0});
    } else {
      LevelAcc& level = s.levels[s.table[h]];
      s.next_row[level.last] = r;
      level.last = r;
    }
    LevelAcc& level = s.levels[s.table[h]];
    level.total += static_cast<std::uint64_t>(row.size);
    ++level.count;
  });

  // Rounding is monotonic and each key is one level, so ordering by key orders by price; only a
  // level whose first row was NaN (key 0, at most one such level) has no place in that order.
  std::uint32_t nan_level = kNone;
  for (std::uint32_t l = 0; l < s.levels.size(); ++l) {
    if (std::isnan(s.levels[l].price)) {
      nan_level = l;
    } else {
      s.order.push_back(l);
    }
  }
  const auto before = [&](std::uint32_t a, std::uint32_t b) {
    return descending ? s.levels[a].key > s.levels[b].key : s.levels[a].key < s.levels[b].key;
  };
  const std::size_t ranked = std::min(depth, s.order.size());
  if (ranked < s.order.size()) {
    std::partial_sort(s.order.begin(), s.order.begin() + static_cast<std::ptrdiff_t>(ranked), s.order.end(), before);
    s.order.resize(ranked);
  } else {
    std::sort(s.order.begin(), s.order.end(), before);
  }
  if (nan_level != kNone && s.order.size() < depth) s.order.push_back(nan_level);

  out.reserve(s.order.size());
  for (const std::uint32_t l : s.order) {
    const LevelAcc& acc = s.levels[l];
    AggregatedLevel& level = out.emplace_back();
    level.price = acc.price;
    level.total_size = static_cast<std::int64_t>(acc.total);
    s.contributors.clear();
    for (std::uint32_t r = acc.first; r != kNone; r = s.next_row[r]) s.contributors.push_back(s.rows[r]);
    sort_contributors(s.contributors);
    level.exchanges.reserve(acc.count);
    for (const BookRow* row : s.contributors) level.exchanges.emplace_back(row->exchange, row->size);
  }
  s.trim();
  return out;
}

}  // namespace orvane::depthscope
