#pragma once
// The stand's market: a few symbols whose prices walk on a two-cent grid, each with a book of twenty rows a
// side, prints between the best prices, and limit-up/limit-down bands around a reference price. Every step
// moves one symbol and says what changed, as the faces of the stand send it on. The grid leaves the odd
// cents free: a stamped value (stamp_price) is one the market itself never shows.
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <variant>
#include <vector>

namespace orvane::testkit::stand {

inline constexpr int kBookRows = 20;
inline constexpr double kTick = 0.02;

struct QuoteChange {
  std::string symbol;
  double bid = 0, ask = 0;
  std::int64_t bid_size = 0, ask_size = 0;
};
// One book row: operation 0 insert, 1 update, 2 delete, as the depth frames and TWS both count them.
struct DepthChange {
  std::string symbol;
  int position = 0;
  int operation = 1;
  bool bid = true;
  double price = 0;
  std::int64_t size = 0;
};
struct Print {
  std::string symbol;
  double price = 0;
  std::int64_t size = 0;
  std::string time;  // local HH:MM:SS
};
struct Bands {
  std::string symbol;
  double limit_up = 0, limit_down = 0;
};
using MarketEvent = std::variant<QuoteChange, DepthChange, Print, Bands>;

struct BookRow {
  double price = 0;
  std::int64_t size = 0;
};

struct SymbolBook {
  std::string symbol;
  long mid_ticks = 0;  // the mid price in ticks; the best bid is one tick below, the best ask one above
  std::vector<BookRow> bids, asks;
  double last = 0;
  std::int64_t volume = 0;
  double turnover = 0;   // for the VWAP
  double reference = 0;  // of the bands
};

class ScriptedMarket {
 public:
  // Deterministic for a seed.
  explicit ScriptedMarket(std::uint32_t seed = 31);

  std::vector<std::string> symbols() const;
  bool known(const std::string& symbol) const;

  // One step: a symbol's mid moves by at most a tick (the whole book follows), or a few of its rows change
  // size; a print now and then; the bands every so often.
  std::vector<MarketEvent> step();

  // What a new subscriber is sent first: every row as an insert, the quote, the last print and the bands.
  std::vector<MarketEvent> snapshot(const std::string& symbol) const;
  QuoteChange quote(const std::string& symbol) const;
  SymbolBook book(const std::string& symbol) const;
  double last_price(const std::string& symbol) const;

  // The `n`th stamp's value near the symbol's best bid: always an odd cent, so never a price of the
  // market, and different from the stamp before it.
  double stamp_price(const std::string& symbol, std::uint64_t n) const;

 private:
  SymbolBook* find(const std::string& symbol);
  const SymbolBook* find(const std::string& symbol) const;
  void lay_book(SymbolBook& b);
  std::int64_t row_size();

  mutable std::mutex m_;
  std::mt19937 rng_;
  std::vector<SymbolBook> books_;
  std::uint64_t steps_ = 0;
};

// A price on the grid as cents, so that sums of ticks never drift off it.
double on_grid(double price);
// The present time by a strftime pattern, in UTC or local time.
std::string now_text(const char* format, bool utc);
std::string local_time_text();

}  // namespace orvane::testkit::stand
