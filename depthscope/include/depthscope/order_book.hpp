#pragma once
// The level-2 book of the active symbol: rows exactly as the source numbers them, and their aggregation
// by price for the ladder. A plain value: the session keeps it behind its own lock.
//
// Each side keeps its rows grouped by price key as updates arrive, so a redraw walks only the levels it
// shows instead of the whole side; a level lists its rows by position, the order every aggregation meets them in.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "depthscope/aggregated_level.hpp"
#include "depthscope/records.hpp"

namespace orvane::depthscope {

struct BookRow {
  std::string exchange;
  double price = 0.0;
  std::int64_t size = 0;

  bool operator==(const BookRow&) const = default;
};

// The rows of one side by position; at most one row per position, and positions never shift.
// Positions near the top (the ones every source sends) sit in a dense table, so an update costs no
// allocation; any other position, negative or far out, goes to a sorted map. Rows are met in ascending
// position order.
class BookRows {
  friend class OrderBook;

 public:
  const BookRow* find(std::int32_t position) const;
  void set(std::int32_t position, std::string_view exchange, double price, std::int64_t size);
  // False when the position held no row.
  bool erase(std::int32_t position);

  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }

  template <class F>  // f(std::int32_t position, const BookRow& row)
  void for_each(F&& f) const {
    auto it = sparse_.begin();
    for (; it != sparse_.end() && it->first < 0; ++it) f(it->first, it->second);
    for (std::size_t p = 0; p < dense_.size(); ++p) {
      if (dense_[p].present) f(static_cast<std::int32_t>(p), dense_[p].row);
    }
    for (; it != sparse_.end(); ++it) f(it->first, it->second);
  }

 private:
  static constexpr std::int32_t kDenseLimit = 4096;
  struct Slot {
    BookRow row;
    bool present = false;
  };
  // The positions of one price level's rows, ascending; never empty.
  struct Level {
    std::vector<std::int32_t> positions;
  };
  void join(std::int64_t key, std::int32_t position);
  void leave(std::int64_t key, std::int32_t position);
  const BookRow& row_at(std::int32_t position) const { return *find(position); }

  std::vector<Slot> dense_;
  std::map<std::int32_t, BookRow> sparse_;
  std::map<std::int64_t, Level> levels_;  // by price key
  std::size_t count_ = 0;
};

class OrderBook {
 public:
  explicit OrderBook(std::string symbol = {});

  // Insert and update set the row at the position whole; delete, or any size 0, removes it. Every
  // update counts, a delete that found nothing included.
  void apply_update(const DepthUpdate& update);

  // Taken from the raw rows, not the levels; the book does not remove crossed rows.
  std::optional<double> best_bid() const;
  std::optional<double> best_ask() const;

  // Rows whose prices round to the same multiple of 0.0001 form one level, showing the price of the
  // first row met, with one (exchange, size) pair per row, largest size first. Levels come by falling
  // price when `descending`, rising otherwise (a level whose price is NaN last), cut to `depth`.
  static std::vector<AggregatedLevel> aggregated_side(const BookRows& rows, std::size_t depth, bool descending);

  // The ask levels a ladder shows beside `best_bid`: what aggregated_side(asks, kAllLevels, false) gives
  // once the levels not strictly above a positive `best_bid` are removed and the rest cut to `depth`,
  // built from the levels kept and no others.
  std::vector<AggregatedLevel> asks_above(double best_bid, std::size_t depth) const;

  static constexpr std::size_t kAllLevels = std::numeric_limits<std::size_t>::max();

  std::string symbol;
  std::chrono::steady_clock::time_point last_update;
  BookRows bids;
  BookRows asks;
  std::uint64_t update_count = 0;

 private:
  template <class It>
  static std::optional<double> best_price(const BookRows& rows, It first, It last, double (*better)(double, double));
  static AggregatedLevel aggregate(const BookRows& rows, const BookRows::Level& level);
};

}  // namespace orvane::depthscope
