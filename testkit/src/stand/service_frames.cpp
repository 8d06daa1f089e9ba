/*
 * Turns market events into the field lists that the QUIC and websocket services send.
 * service_frames translates one event at a time, and greeting_frames runs a symbol's whole
 * snapshot through it after two introductory frames. Neither keeps state: the running totals are
 * read from the market at the moment of framing.
 */
#include "stand/service_frames.hpp"

#include <cstdint>

namespace orvane::testkit::stand {

namespace {

FrameFields depth_fields(const DepthChange& d) {
  return {{"type", std::string("depth")},
          {"symbol", d.symbol},
          {"position", std::int64_t{d.position}},
          {"operation", std::int64_t{d.operation}},
          {"side", std::string(d.bid ? "bid" : "ask")},
          {"price", d.price},
          {"size", d.size},
          {"exchange", std::string("NSDQ")}};
}

}  // namespace

// A print becomes two frames, the trade first; Stand::stamp relies on that order, since it sends
// the first frame alone. Bands and depth rows become one frame each, and a quote none.
std::vector<FrameFields> service_frames(const MarketEvent& event, const ScriptedMarket& market) {
  if (const auto* d = std::get_if<DepthChange>(&event)) return {depth_fields(*d)};
  if (const auto* p = std::get_if<Print>(&event)) {
    const SymbolBook b = market.book(p->symbol);
    // Turnover over volume: 100 at 190.02 and 300 at 189.98 give 75996 / 400 = 189.99. Before the
    // first counted trade the volume is zero, and the print's own price stands in to avoid
    // dividing by it.
    const double vwap = b.volume > 0 ? b.turnover / static_cast<double>(b.volume) : p->price;
    return {{{"type", std::string("trade")},
             {"symbol", p->symbol},
             {"time", p->time},
             {"price", p->price},
             {"size", p->size},
             {"exchange", std::string("NSDQ")}},
            {{"type", std::string("rt_volume")},
             {"symbol", p->symbol},
             {"total_volume", static_cast<double>(b.volume)},
             {"vwap", vwap}}};
  }
  if (const auto* l = std::get_if<Bands>(&event)) {
    return {{{"type", std::string("luld")},
             {"symbol", l->symbol},
             {"limit_up", l->limit_up},
             {"limit_down", l->limit_down}}};
  }
  return {};
}

std::vector<FrameFields> greeting_frames(const std::string& symbol, const ScriptedMarket& market) {
  std::vector<FrameFields> out;
  // An unknown symbol gets this one status frame and nothing else, so the subscriber still has an
  // answer.
  if (!market.known(symbol)) {
    out.push_back({{"type", std::string("depth_status")},
                   {"symbol", symbol},
                   {"message", std::string("No market data for " + symbol)}});
    return out;
  }
  out.push_back({{"type", std::string("contract_info")},
                 {"symbol", symbol},
                 {"long_name", symbol + " INC"},
                 {"industry", std::string("Technology")},
                 {"category", std::string("Computers")}});
  out.push_back({{"type", std::string("depth_status")},
                 {"symbol", symbol},
                 {"message", std::string("Depth subscription active")}});
  // The snapshot adds 43 frames to the two above: forty depth rows, two for the print and one for
  // the bands.
  for (const MarketEvent& e : market.snapshot(symbol)) {
    for (FrameFields& f : service_frames(e, market)) out.push_back(std::move(f));
  }
  return out;
}

}  // namespace orvane::testkit::stand
