// Every quote goes through AppState::apply_event, and each one that changes the snapshot is followed by the
// whole "state-update" payload. These measure both halves on a stream of PriceUpdates over 500 symbols.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/state/app_state.hpp"
#include "core/state/payloads.hpp"

namespace {

using namespace orvane::core;

constexpr int kSymbols = 500;

std::vector<PriceQuote> quote_stream(int count) {
  std::vector<PriceQuote> quotes;
  quotes.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    PriceQuote q{"SYM" + std::to_string(i % kSymbols)};
    switch (i % 3) {  // brokers send partial updates: bid only, ask only, a trade
      case 0: q.bid = 10.0 + (i % 97) * 0.01; break;
      case 1: q.ask = 10.02 + (i % 89) * 0.01; break;
      default:
        q.last = 10.01 + (i % 83) * 0.01;
        q.volume = 1000 + i;
        q.timestamp = 1700000000000 + i;
    }
    quotes.push_back(std::move(q));
  }
  return quotes;
}

// A working day's snapshot: 500 symbols quoted, with the orders and positions of the snapshot benchmark's
// scale, so that the state-update half writes a realistic payload.
AppState trading_snapshot() {
  AppState s;
  s.current_account = Account{"ACC-1"};
  s.accounts = {*s.current_account};
  for (int i = 0; i < kSymbols; ++i) {
    Instrument in;
    in.id = std::to_string(1000 + i);
    in.symbol = "SYM" + std::to_string(i);
    in.description = "Holdings " + std::to_string(i);
    in.type = "STOCK";
    s.instruments.push_back(std::move(in));
  }
  for (int i = 0; i < 200; ++i) {
    Position p;
    p.accountId = "ACC-1";
    p.symbol = "SYM" + std::to_string(i);
    p.quantity = 100;
    p.costBasis = 10.5;
    s.positions.push_back(std::move(p));
  }
  for (int i = 0; i < 1000; ++i) {
    Order o;
    o.orderId = std::to_string(i);
    o.instrument = "SYM" + std::to_string(i % kSymbols);
    o.status = "WORKING";
    o.quantity = 100;
    o.limitPrice = 10.25;
    o.legs = std::vector<OrderLeg>{OrderLeg{o.instrument, "OPENING", 10.25, 1, 100}, OrderLeg{o.instrument}};
    s.orders.push_back(std::move(o));
  }
  for (const auto& q : quote_stream(kSymbols * 3)) s.apply_event(BrokerEvent::PriceUpdate{q});
  return s;
}

void BM_ApplyEvent_PriceUpdate(benchmark::State& bench) {
  AppState s = trading_snapshot();
  const auto quotes = quote_stream(100000);
  std::size_t i = 0;
  for (auto _ : bench) {
    // The event is built from a copy, as the broker thread builds a fresh one per quote.
    bool changed = s.apply_event(BrokerEvent::PriceUpdate{quotes[i]});
    benchmark::DoNotOptimize(changed);
    if (++i == quotes.size()) i = 0;
  }
  bench.SetItemsProcessed(bench.iterations());
}
BENCHMARK(BM_ApplyEvent_PriceUpdate);

// What the stream loop does per quote: apply, and since the answer is true, write the whole snapshot.
void BM_ApplyEvent_PriceUpdateThenStateUpdate(benchmark::State& bench) {
  AppState s = trading_snapshot();
  const auto quotes = quote_stream(100000);
  std::size_t i = 0;
  std::size_t bytes = 0;
  for (auto _ : bench) {
    if (s.apply_event(BrokerEvent::PriceUpdate{quotes[i]})) {
      std::string payload;
      append_state_update_json(payload, s);
      bytes = payload.size();
      benchmark::DoNotOptimize(payload.data());
    }
    if (++i == quotes.size()) i = 0;
  }
  bench.SetItemsProcessed(bench.iterations());
  bench.counters["payload_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ApplyEvent_PriceUpdateThenStateUpdate)->Unit(benchmark::kMicrosecond);

}  // namespace
