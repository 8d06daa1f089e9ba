#pragma once
// One price level of one side of the book, as the depth ladder shows it. Kept free of heavy includes:
// the payload records of the trading core carry lists of these.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <utility>
#include <vector>

namespace orvane::depthscope {

struct AggregatedLevel {
  double price = 0.0;
  std::int64_t total_size = 0;
  // (exchange, size), one pair per contributing book row, largest size first.
  std::vector<std::pair<std::string, std::int64_t>> exchanges;

  bool operator==(const AggregatedLevel&) const = default;
};

// {"price": p, "total_size": n, "exchanges": [[name, size], ...]}, in that key order where the JSON
// type keeps one.
void to_json(nlohmann::json& j, const AggregatedLevel& level);
void to_json(nlohmann::ordered_json& j, const AggregatedLevel& level);

}  // namespace orvane::depthscope
