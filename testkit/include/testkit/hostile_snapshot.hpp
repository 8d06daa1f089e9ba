#pragma once
// A trading snapshot that carries one outside text each way a text reaches a "state-update": a record's text
// field, the status line, a map's key and value, a price's symbol key, and a JSON value kept as the broker sent
// it. Pair it with kHostileTexts (testkit/hostile_texts.hpp).
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json/json_value.hpp"
#include "core/state/app_state.hpp"

namespace orvane::testkit {

inline core::AppState hostile_snapshot(std::string_view text) {
  const std::string t(text);
  core::AppState s;
  s.connected = true;
  s.status = t;
  core::Order order;
  order.orderId = "1";
  order.instrument = t;
  order.rejectReason = t;
  s.orders.push_back(order);
  core::Instrument instrument;
  instrument.symbol = "AAPL";
  instrument.additionalFields = std::map<std::string, std::string>{{"note", t}, {t, "key"}};
  s.instruments.push_back(instrument);
  core::Position position;
  position.symbol = "AAPL";
  position.takeProfit = core::json::JsonValue::from(nlohmann::json{{"note", t}});
  s.positions.push_back(position);
  s.prices.emplace(t, core::PriceQuote{t, 1.5, 1.75, 1.625, 1700000000000, 100});
  return s;
}

}  // namespace orvane::testkit
