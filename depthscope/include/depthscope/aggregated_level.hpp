#pragma once
// The book's price levels and their JSON form. The record lives in the runtime (see its header); this library
// adds the nlohmann conversion, written where the JSON type keeps key order as {"price": p, "total_size": n,
// "exchanges": [[name, size], ...]}.
#include <nlohmann/json_fwd.hpp>

#include "runtime/market/aggregated_level.hpp"

namespace orvane::depthscope {

using runtime::market::AggregatedLevel;

}  // namespace orvane::depthscope

// nlohmann looks for to_json in the namespace of the type, which is the runtime's: the conversion is given as
// the type's serializer instead. Include this header wherever a level becomes a nlohmann value.
namespace nlohmann {
template <>
struct adl_serializer<orvane::runtime::market::AggregatedLevel> {
  static void to_json(json& j, const orvane::runtime::market::AggregatedLevel& level);
  static void to_json(ordered_json& j, const orvane::runtime::market::AggregatedLevel& level);
};
}  // namespace nlohmann
