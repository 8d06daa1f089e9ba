#pragma once
// One price level of one side of a book, as the depth ladder shows it. Plain data below both the trading core,
// whose depth payload carries these levels, and the market-data library, which aggregates its book into them:
// the same record travels from one to the other without a copy. Each library writes its own JSON form.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace orvane::runtime::market {

struct AggregatedLevel {
  double price = 0.0;
  std::int64_t total_size = 0;
  // (exchange, size), one pair per contributing book row or exchange.
  std::vector<std::pair<std::string, std::int64_t>> exchanges;

  bool operator==(const AggregatedLevel&) const = default;
};

}  // namespace orvane::runtime::market
