/*
 * Simulates quotes, order books and trades for three symbols from a seeded random generator. The
 * constructor lays each book around a whole number of ticks; after that step() visits the symbols
 * in turn, changes one book and returns the changes as events, while the const readers copy out
 * the present state. step() and the readers of prices lock the same mutex, so a reader meets a
 * book before or after a step, not halfway through one. find, lay_book and row_size take no lock
 * themselves, because their callers may already hold that non-recursive mutex.
 */
#include "stand/scripted_market.hpp"

#include <cmath>
#include <ctime>
#include <stdexcept>

namespace orvane::testkit::stand {

namespace {

struct Listing {
  const char* symbol;
  double price;
};
constexpr Listing kListings[] = {{"AAPL", 190.00}, {"MSFT", 410.00}, {"TSLA", 250.00}};

}  // namespace

// Multiplying ticks by 0.02 leaves small binary errors, and rounding to the cent removes them
// before prices are compared with == in lay_book. It rounds to one cent, not to the two-cent tick,
// so the odd cents of stamp_price survive.
double on_grid(double price) {
  return std::round(price * 100.0) / 100.0;
}

std::string now_text(const char* format, bool utc) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  if (utc) {
    // The _r forms fill the caller's own tm rather than a shared static one, so threads asking for
    // the time do not overwrite each other's result.
    gmtime_r(&now, &tm);
  } else {
    localtime_r(&now, &tm);
  }
  char text[64];
  std::strftime(text, sizeof text, format, &tm);
  return text;
}

std::string local_time_text() {
  return now_text("%H:%M:%S", false);
}

ScriptedMarket::ScriptedMarket(std::uint32_t seed) : rng_(seed) {
  for (const Listing& l : kListings) {
    SymbolBook b;
    b.symbol = l.symbol;
    // 190.00 / 0.02 rounds to 9500 ticks; plain truncation could lose a tick when the quotient
    // falls just short. The first last price and band reference are one tick below the mid, here
    // 189.98, which is also the best bid.
    b.mid_ticks = std::lround(l.price / kTick);
    b.last = on_grid(b.mid_ticks * kTick - kTick);
    b.reference = b.last;
    lay_book(b);
    books_.push_back(std::move(b));
  }
}

std::vector<std::string> ScriptedMarket::symbols() const {
  std::vector<std::string> out;
  for (const SymbolBook& b : books_) out.push_back(b.symbol);
  return out;
}

// Takes no lock: the list of books and their symbols stay as the constructor made them, and only
// the contents of a book change later.
bool ScriptedMarket::known(const std::string& symbol) const {
  return find(symbol) != nullptr;
}

SymbolBook* ScriptedMarket::find(const std::string& symbol) {
  for (SymbolBook& b : books_) {
    if (b.symbol == symbol) return &b;
  }
  return nullptr;
}

const SymbolBook* ScriptedMarket::find(const std::string& symbol) const {
  for (const SymbolBook& b : books_) {
    if (b.symbol == symbol) return &b;
  }
  return nullptr;
}

std::int64_t ScriptedMarket::row_size() {
  return 100 * std::uniform_int_distribution<std::int64_t>(1, 30)(rng_);
}

// Prices from the mid outwards; sizes kept for rows that stay, drawn for new ones.
void ScriptedMarket::lay_book(SymbolBook& b) {
  // Copies are needed because assign() wipes the rows. When the mid goes from 9500 to 9501, 190.00
  // is a new best bid with a drawn size, while 189.98 moves to row 1 and keeps its size. In the
  // constructor both copies are empty, so each size is drawn.
  const auto old_bids = b.bids;
  const auto old_asks = b.asks;
  b.bids.assign(kBookRows, {});
  b.asks.assign(kBookRows, {});
  for (int i = 0; i < kBookRows; ++i) {
    b.bids[i].price = on_grid((b.mid_ticks - 1 - i) * kTick);
    b.asks[i].price = on_grid((b.mid_ticks + 1 + i) * kTick);
    // Drawn even for a row that then takes its old size back, so a call asks for forty sizes
    // however many rows are kept.
    b.bids[i].size = row_size();
    b.asks[i].size = row_size();
    for (const BookRow& r : old_bids) {
      if (r.price == b.bids[i].price) b.bids[i].size = r.size;
    }
    for (const BookRow& r : old_asks) {
      if (r.price == b.asks[i].price) b.asks[i].size = r.size;
    }
  }
}

std::vector<MarketEvent> ScriptedMarket::step() {
  std::lock_guard lk(m_);
  SymbolBook& b = books_[steps_ % books_.size()];
  ++steps_;
  std::vector<MarketEvent> out;
  const int roll = std::uniform_int_distribution<int>(0, 99)(rng_);
  // Rolls 0 to 14 move the mid down a tick and 15 to 29 move it up. Each position then has a new
  // price, so all forty rows are sent.
  if (roll < 30) {
    b.mid_ticks += roll < 15 ? -1 : 1;
    lay_book(b);
    for (int i = 0; i < kBookRows; ++i) {
      out.push_back(DepthChange{b.symbol, i, 1, true, b.bids[i].price, b.bids[i].size});
      out.push_back(DepthChange{b.symbol, i, 1, false, b.asks[i].price, b.asks[i].size});
    }
  } else {
    for (int k = 0; k < 3; ++k) {
      // Only the five rows nearest the mid change size. The same row may be picked twice; its
      // later event then carries the size that stands.
      const int row = std::uniform_int_distribution<int>(0, 4)(rng_);
      const bool bid = std::uniform_int_distribution<int>(0, 1)(rng_) == 0;
      BookRow& r = bid ? b.bids[row] : b.asks[row];
      r.size = row_size();
      out.push_back(DepthChange{b.symbol, row, 1, bid, r.price, r.size});
    }
  }
  out.push_back(QuoteChange{b.symbol, b.bids[0].price, b.asks[0].price, b.bids[0].size, b.asks[0].size});
  if (std::uniform_int_distribution<int>(0, 1)(rng_) == 0) {
    const bool at_ask = std::uniform_int_distribution<int>(0, 1)(rng_) == 0;
    const std::int64_t size = 100 * std::uniform_int_distribution<std::int64_t>(1, 10)(rng_);
    // A trade takes place at one of the best prices. Volume and turnover grow before the event is
    // returned, so a VWAP worked out from the book while framing this print already includes it.
    b.last = at_ask ? b.asks[0].price : b.bids[0].price;
    b.volume += size;
    b.turnover += b.last * static_cast<double>(size);
    out.push_back(Print{b.symbol, b.last, size, local_time_text()});
  }
  // Three steps in a row pass this test, one for each symbol: counts 150, 151 and 152 leave 0, 1
  // and 2 and fall on the third, first and second book. A reference of 189.98 gives bands of
  // 199.48 and 180.48.
  if (steps_ % 150 < books_.size()) {
    b.reference = b.last;
    out.push_back(Bands{b.symbol, on_grid(b.reference * 1.05), on_grid(b.reference * 0.95)});
  }
  return out;
}

std::vector<MarketEvent> ScriptedMarket::snapshot(const std::string& symbol) const {
  std::lock_guard lk(m_);
  std::vector<MarketEvent> out;
  const SymbolBook* b = find(symbol);
  if (b == nullptr) return out;
  for (int i = 0; i < kBookRows; ++i) {
    out.push_back(DepthChange{b->symbol, i, 0, true, b->bids[i].price, b->bids[i].size});
    out.push_back(DepthChange{b->symbol, i, 0, false, b->asks[i].price, b->asks[i].size});
  }
  out.push_back(QuoteChange{b->symbol, b->bids[0].price, b->asks[0].price, b->bids[0].size, b->asks[0].size});
  out.push_back(Print{b->symbol, b->last, 100, local_time_text()});
  out.push_back(Bands{b->symbol, on_grid(b->reference * 1.05), on_grid(b->reference * 0.95)});
  return out;
}

QuoteChange ScriptedMarket::quote(const std::string& symbol) const {
  std::lock_guard lk(m_);
  const SymbolBook* b = find(symbol);
  if (b == nullptr) return {};
  return {b->symbol, b->bids[0].price, b->asks[0].price, b->bids[0].size, b->asks[0].size};
}

// Returns a copy, so the caller can read it without the lock. An unknown symbol gives a book with
// no rows, whose bids[0] must not be read.
SymbolBook ScriptedMarket::book(const std::string& symbol) const {
  std::lock_guard lk(m_);
  const SymbolBook* b = find(symbol);
  return b ? *b : SymbolBook{};
}

double ScriptedMarket::last_price(const std::string& symbol) const {
  std::lock_guard lk(m_);
  const SymbolBook* b = find(symbol);
  return b ? b->last : 0.0;
}

// The best bid is an even number of cents, so adding 1, 3, 5, 7 or 9 cents gives an odd one. With
// a bid of 189.98, n = 0 gives 189.99 and n = 4 gives 190.07.
double ScriptedMarket::stamp_price(const std::string& symbol, std::uint64_t n) const {
  std::lock_guard lk(m_);
  const SymbolBook* b = find(symbol);
  if (b == nullptr) return 0.0;
  // An odd cent from one to nine cents above the best bid, never the same twice running.
  return on_grid(b->bids[0].price + 0.01 + 0.02 * static_cast<double>(n % 5));
}

}  // namespace orvane::testkit::stand
