// What one order event costs the stream loop while the closes are counted: AppState::apply_event and then
// ClosesInFlight::follow, beside n working orders on 20 held positions. On the closing side each order takes its
// part of a position; on the opening side none does; the third case adds a close booked on each position whose
// order has not shown yet, which looks for it among the orders on every event.
#include "app/trading/closes_in_flight.hpp"

#include <benchmark/benchmark.h>

#include "held_positions.hpp"

namespace {

using namespace orvane;

enum Side : int { kClosing = 0, kOpening = 1, kClosingBesideBookedCloses = 2 };

void BM_OrderEventWhileClosesAreCounted(benchmark::State& st) {
  const int n = static_cast<int>(st.range(0));
  const auto side = static_cast<Side>(st.range(1));
  const bool closing = side != kOpening;
  core::AppState snapshot = bench::held_positions_with_orders(n, closing);
  app::ClosesInFlight closes;
  closes.follow(snapshot, 1);
  if (side == kClosingBesideBookedCloses) {
    // A size no working order has, so that each stays unrecognised.
    for (int p = 0; p < bench::kHeldPositions; ++p) {
      (void)closes.book(snapshot, 1, bench::held_symbol(p), 1'000'000, 7);
    }
  }
  int i = 0;
  for (auto _ : st) {
    snapshot.apply_event(bench::order_changed(i++, n, closing));
    closes.follow(snapshot, 1);
  }
  benchmark::DoNotOptimize(closes.in_flight("SYM0"));
  st.SetItemsProcessed(st.iterations());
  st.counters["claims_on_SYM0"] = closes.in_flight("SYM0");
}
BENCHMARK(BM_OrderEventWhileClosesAreCounted)
    ->ArgsProduct({{100, 1000, 10000}, {kClosing, kOpening, kClosingBesideBookedCloses}})
    ->ArgNames({"orders", "side"})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
