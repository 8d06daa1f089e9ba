/*
 * Serialises an aggregated price level for both nlohmann object types through one shared template,
 * so the two outputs carry the same members.
 */
#include "depthscope/aggregated_level.hpp"

#include <nlohmann/json.hpp>

namespace orvane::depthscope {
namespace {

template <class Json>
void write_level(Json& j, const AggregatedLevel& level) {
  Json exchanges = Json::array();
  // Each pair becomes a two-element array such as ["X",300], in the level's own order.
  for (const auto& [name, size] : level.exchanges) exchanges.push_back(Json::array({name, size}));
  j = Json::object();
  // ordered_json keeps this insertion order; json sorts its keys, putting "exchanges" first.
  j["price"] = level.price;
  j["total_size"] = level.total_size;
  j["exchanges"] = std::move(exchanges);
}

}  // namespace
}  // namespace orvane::depthscope

namespace nlohmann {

void adl_serializer<orvane::runtime::market::AggregatedLevel>::to_json(
    json& j, const orvane::runtime::market::AggregatedLevel& level) {
  orvane::depthscope::write_level(j, level);
}
void adl_serializer<orvane::runtime::market::AggregatedLevel>::to_json(
    ordered_json& j, const orvane::runtime::market::AggregatedLevel& level) {
  orvane::depthscope::write_level(j, level);
}

}  // namespace nlohmann
