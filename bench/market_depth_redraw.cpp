// One ladder redraw of the depth forwarder as the page receives it: a book of 1,000 rows a side drawn at
// depth 30, aggregation, statistics and payload text. Written by the streaming writer straight from the levels,
// and for comparison through an ordered_json value holding the same payload.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app/market_depth/depth_redraw.hpp"
#include "app/state/market_depth_session.hpp"
#include "core/state/payloads.hpp"
#include "depthscope/aggregated_level.hpp"

namespace {

using orvane::app::MarketDepthValues;
using orvane::depthscope::BookSide;
using orvane::depthscope::DepthOperation;

// A consolidated book as a deep feed shows it: 1,000 rows a side from a dozen venues, two to five rows sharing
// a price, sizes that differ from row to row.
MarketDepthValues deep_session() {
  static const char* const kVenues[] = {"NSDQ", "ARCA", "EDGX", "BATS", "IEX", "MEMX",
                                        "NYSE", "EDGA", "BYX",  "PHLX", "CHX", "LTSE"};
  MarketDepthValues session;
  session.order_book = orvane::depthscope::OrderBook("AAPL");
  session.l2_depth = 30;
  session.l2_total_volume = 48'213'900.0;
  session.l2_vwap = 187.3391;
  std::uint32_t x = 2463534242u;
  const auto next = [&] {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  };
  for (BookSide side : {BookSide::Bid, BookSide::Ask}) {
    double price = side == BookSide::Bid ? 187.41 : 187.43;
    int left_at_price = 0;
    for (std::int32_t position = 0; position < 1000; ++position) {
      if (left_at_price == 0) {
        left_at_price = 2 + static_cast<int>(next() % 4);
        price += side == BookSide::Bid ? -0.01 : 0.01;
      }
      --left_at_price;
      session.order_book.apply_update({position, side, DepthOperation::Insert, price,
                                       100 * (1 + static_cast<std::int64_t>(next() % 40)), kVenues[next() % 12]});
    }
  }
  return session;
}

template <class Json>
Json optional_value(const std::optional<double>& value) {
  return value ? Json(*value) : Json(nullptr);
}

std::string streamed_text(const orvane::core::DepthUpdatePayload& payload) {
  std::string text;
  orvane::core::append_json(text, payload);
  return text;
}

std::string ordered_json_text(const orvane::core::DepthUpdatePayload& payload) {
  using Json = nlohmann::ordered_json;
  Json dom;
  dom["bids"] = payload.bids;
  dom["asks"] = payload.asks;
  dom["spread"] = optional_value<Json>(payload.spread);
  dom["best_bid"] = optional_value<Json>(payload.best_bid);
  dom["best_ask"] = optional_value<Json>(payload.best_ask);
  dom["update_count"] = payload.update_count;
  dom["pressure"] = payload.pressure;
  dom["pressure_z"] = optional_value<Json>(payload.pressure_z);
  dom["cum100"] = payload.cum100;
  dom["cum20"] = payload.cum20;
  dom["cum5"] = payload.cum5;
  dom["upticks"] = payload.upticks;
  dom["downticks"] = payload.downticks;
  dom["total_volume"] = payload.total_volume;
  dom["vwap"] = payload.vwap;
  return dom.dump();
}

// The whole redraw: levels, statistics, payload and its text. The two writers must give the same text, or the
// comparison says nothing.
template <std::string (*Write)(const orvane::core::DepthUpdatePayload&)>
void BM_Redraw(benchmark::State& state) {
  {
    MarketDepthValues probe = deep_session();
    const auto payload = orvane::app::redraw_depth(probe);
    if (streamed_text(payload) != ordered_json_text(payload)) {
      state.SkipWithError("the two texts differ");
      return;
    }
  }
  MarketDepthValues session = deep_session();
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = Write(orvane::app::redraw_depth(session));
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK_TEMPLATE(BM_Redraw, streamed_text)->Name("BM_RedrawDepth30TextFromLevels")->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_Redraw, ordered_json_text)
    ->Name("BM_RedrawDepth30TextThroughOrderedJson")
    ->Unit(benchmark::kMicrosecond);

}  // namespace
