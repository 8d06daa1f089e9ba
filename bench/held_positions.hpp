#pragma once
// Working orders beside held positions, for the benchmarks of what an order event costs while closes are counted:
// 20 long positions and n working limit orders on them, either the closing side (sells: take-profits, each of
// which takes its part of a position) or the opening side (buys, which take nothing).
#include <string>

#include "core/state/app_state.hpp"
#include "core/state/broker_event.hpp"

namespace orvane::bench {

inline constexpr int kHeldPositions = 20;
inline constexpr const char* kHeldAccount = "ACC-1";

inline std::string held_symbol(int i) {
  return "SYM" + std::to_string(i % kHeldPositions);
}

// Order i of the n; `version` moves its price, as a broker's replace would.
inline core::Order working_order(int i, bool closing, int version = 0) {
  core::Order o;
  o.account = kHeldAccount;
  o.orderId = std::to_string(100'000 + i);
  o.orderChainId = std::to_string(900'000 + i);
  o.clientOrderId = "client-order-" + std::to_string(i);
  o.version = version;
  o.type = "LIMIT";
  o.instrument = held_symbol(i);
  o.status = "WORKING";
  o.finalStatus = false;
  o.side = closing ? "SELL" : "BUY";
  o.tif = "DAY";
  o.quantity = 10;
  o.limitPrice = 100.0 + (i % 50) * 0.01 + version * 0.0001;
  o.filledQuantity = 0;
  o.remainingQuantity = 10;
  return o;
}

inline core::AppState held_positions_with_orders(int n, bool closing) {
  core::AppState s;
  core::Account account;
  account.id = kHeldAccount;
  account.paperMoney = true;
  s.accounts = {account};
  s.current_account = account;
  s.connected = true;
  s.status = "Connected";
  for (int p = 0; p < kHeldPositions; ++p) {
    core::Position position;
    position.symbol = held_symbol(p);
    position.quantity = 1'000'000;  // far more than the orders on it take
    s.positions.push_back(std::move(position));
  }
  for (int i = 0; i < n; ++i) s.orders.push_back(working_order(i, closing));
  return s;
}

// The broker reports one order changed (its price replaced), as DXtrade and TWS do.
inline core::BrokerEvent order_changed(int i, int n, bool closing) {
  core::BrokerEvent::Orders e;
  e.account_id = kHeldAccount;
  e.changed_only = true;
  e.orders.push_back(working_order(i % n, closing, i + 1));
  return e;
}

}  // namespace orvane::bench
