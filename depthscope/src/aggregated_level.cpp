#include "depthscope/aggregated_level.hpp"

#include <nlohmann/json.hpp>

namespace orvane::depthscope {
namespace {

template <class Json>
void write_level(Json& j, const AggregatedLevel& level) {
  Json exchanges = Json::array();
  for (const auto& [name, size] : level.exchanges) exchanges.push_back(Json::array({name, size}));
  j = Json::object();
  j["price"] = level.price;
  j["total_size"] = level.total_size;
  j["exchanges"] = std::move(exchanges);
}

}  // namespace

void to_json(nlohmann::json& j, const AggregatedLevel& level) {
  write_level(j, level);
}
void to_json(nlohmann::ordered_json& j, const AggregatedLevel& level) {
  write_level(j, level);
}

}  // namespace orvane::depthscope
