#pragma once
// The market-data service's frames for the stand's market changes, the same for its QUIC and websocket
// faces: depth rows, prints (with the running volume and VWAP), the bands, and what a new subscriber gets.
#include <string>
#include <vector>

#include "stand/scripted_market.hpp"
#include "testkit/market_data/live_subscription.hpp"

namespace orvane::testkit::stand {

using FrameFields = LiveSubscription::Fields;

// Quotes have no frame of their own: the service's top of book is its first depth rows.
std::vector<FrameFields> service_frames(const MarketEvent& event, const ScriptedMarket& market);
// The book as inserts, the company line, the depth status, the last print and the bands.
std::vector<FrameFields> greeting_frames(const std::string& symbol, const ScriptedMarket& market);

}  // namespace orvane::testkit::stand
