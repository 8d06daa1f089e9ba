// The broker stream loop's hot path: events from a fake broker, applied to a snapshot that holds 1,000 orders,
// emitted as "state-update" into a sink that counts them. Throughput in events per second, the latency from a
// push on the broker's side to the emitted state (median and 99th percentile), and the same latency under a
// sustained rate of quotes or of order events beside held positions, with the queue's backlog over the run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "app/state/shared_app_state.hpp"
#include "app/trading/broker_stream_loop.hpp"
#include "core/config/orvane2_config.hpp"
#include "held_positions.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace orvane;
using Clock = std::chrono::steady_clock;

// The timestamp of quote(0); quote(i) carries this plus i.
constexpr std::int64_t kFirstStamp = 1'720'000'000'000;

// The number i of the last quote(i) a "state-update" carries: the snapshot's price keeps the timestamp of the
// last quote applied, and the prices come after the orders, near the end of the text. -1 without a price.
std::int64_t last_quote_in(const std::string& payload) {
  constexpr std::string_view kKey = "\"timestamp\":";
  const auto at = payload.rfind(kKey);
  if (at == std::string::npos) return -1;
  std::int64_t stamp = 0;
  std::from_chars(payload.data() + at + kKey.size(), payload.data() + payload.size(), stamp);
  return stamp - kFirstStamp;
}

// Order events carry their push's number in a marker order of their own, listed last in the snapshot.
constexpr std::string_view kMarkerKey = "\"clientOrderId\":\"push-";

std::int64_t last_marker_in(const std::string& payload) {
  const auto at = payload.rfind(kMarkerKey);
  if (at == std::string::npos) return -1;
  std::int64_t push = -1;
  std::from_chars(payload.data() + at + kMarkerKey.size(), payload.data() + payload.size(), push);
  return push;
}

// The number of the last push a "state-update" carries, quote or order event; -1 for none.
std::int64_t last_push_in(const std::string& payload) {
  const auto quote = last_quote_in(payload);
  return quote >= 0 ? quote : last_marker_in(payload);
}

class CountingSink : public core::EventSink {
 public:
  core::EmitResult emit(std::string_view event, std::string payload, const core::EventTarget&) override {
    if (event == "state-update" || event == "depth-update") {
      bytes_.fetch_add(payload.size(), std::memory_order_relaxed);
      last_ns_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
      if (event == "state-update") last_quote_.store(last_quote_in(payload), std::memory_order_relaxed);
      count_.fetch_add(1, std::memory_order_release);
    }
    return {};
  }
  std::uint64_t count() const { return count_.load(std::memory_order_acquire); }
  std::int64_t last_quote() const { return last_quote_.load(std::memory_order_relaxed); }
  std::int64_t last_ns() const { return last_ns_.load(std::memory_order_relaxed); }
  std::uint64_t bytes() const { return bytes_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> count_{0};
  std::atomic<std::int64_t> last_quote_{-1};
  std::atomic<std::int64_t> last_ns_{0};
  std::atomic<std::uint64_t> bytes_{0};
};

core::AppState snapshot_with_orders(int n) {
  core::Account account;
  account.id = "ACC-1001";
  account.paperMoney = true;
  core::AppState s;
  s.accounts = {account};
  s.current_account = account;
  s.connected = true;
  s.status = "Connected";
  for (int i = 0; i < n; ++i) {
    core::Order o;
    o.account = account.id;
    o.orderId = std::to_string(100'000 + i);
    o.orderCode = "OC" + std::to_string(i);
    o.version = 3;
    o.clientOrderId = "client-order-" + std::to_string(i);
    o.type = "LIMIT";
    o.instrument = i % 2 ? "AAPL" : "MSFT";
    o.status = "WORKING";
    o.finalStatus = false;
    o.side = i % 3 ? "BUY" : "SELL";
    o.tif = "DAY";
    o.issueTime = "2024-07-15T14:30:00Z";
    o.transactionTime = "2024-07-15T14:30:01Z";
    o.orderChainId = std::to_string(900'000 + i);
    o.quantity = 100;
    o.limitPrice = 187.25 + i * 0.01;
    o.filledQuantity = 0;
    o.remainingQuantity = 100;
    s.orders.push_back(std::move(o));
  }
  return s;
}

core::BrokerEvent quote(int i) {
  core::PriceQuote q;
  q.symbol = "AAPL";
  q.bid = 187.0 + (i % 100) * 0.01;
  q.ask = q.bid.value() + 0.02;
  q.last = q.bid;
  q.timestamp = kFirstStamp + i;
  return core::BrokerEvent::PriceUpdate{q};
}

core::BrokerEvent depth(int i) {
  core::BrokerEvent::MarketDepth d;
  d.symbol = "AAPL";
  for (int level = 0; level < 20; ++level) {
    d.bids.push_back({187.0 - level * 0.01 + (i % 7) * 0.01, 100 + level, {{"NSDQ", 60}, {"ARCA", 40 + level}}});
    d.asks.push_back({187.02 + level * 0.01, 120 + level, {{"NSDQ", 70}, {"EDGX", 50 + level}}});
  }
  return d;
}

// Push i as an order event beside held positions: one of the n take-profits has its price replaced, and the
// marker order, a take-profit too, carries i.
core::BrokerEvent order_event(int i, int n) {
  auto event = bench::order_changed(i, n, true);
  core::Order marker = bench::working_order(n, true);
  marker.orderId = "marker";
  marker.clientOrderId = "push-" + std::to_string(i);
  std::get<core::BrokerEvent::Orders>(event.kind).orders.push_back(std::move(marker));
  return event;
}

std::shared_ptr<app::SharedAppState> make_state() {
  auto config = std::make_unique<core::Orvane2Config>();
  return std::make_shared<app::SharedAppState>(std::move(*config));
}

// The broker's side: the bench pushes into the channel the loop receives from.
class BenchStream : public core::BrokerStream {
 public:
  explicit BenchStream(runtime::UnboundedReceiver<core::BrokerEvent> rx) : rx_(std::move(rx)) {}
  core::BrokerResult<core::BrokerStreamStart> start() override {
    return core::BrokerStreamStart{std::move(rx_), core::StreamThread()};
  }

 private:
  runtime::UnboundedReceiver<core::BrokerEvent> rx_;
};

// One running loop over a fake broker's stream.
template <class Sink>
struct BenchOf {
  explicit BenchOf(int orders) : BenchOf(snapshot_with_orders(orders)) {}
  explicit BenchOf(core::AppState start) {
    {
      auto snapshot = state->trading_state.blocking_lock();
      *snapshot = std::move(start);
    }
    state->market_depth.blocking_lock()->l2_symbol = "AAPL";
    auto [tx, rx] = runtime::unbounded_channel<core::BrokerEvent>();
    broker = std::move(tx);
    std::unique_ptr<core::BrokerStream> stream = std::make_unique<BenchStream>(std::move(rx));
    auto job = [sink = sink, state = state, stream = std::move(stream)]() mutable {
      app::broker_stream_loop(sink, state, std::move(stream));
    };
    loop = rt.spawn_blocking(std::move(job));
  }
  ~BenchOf() {
    state->broker.request_stop();
    broker = {};
    (void)loop.blocking_join();
  }
  void wait_for(std::uint64_t count) const {
    while (sink->count() < count) std::this_thread::yield();
  }

  runtime::Runtime rt{runtime::RuntimeOptions{2, 8, std::chrono::milliseconds(10'000), std::chrono::milliseconds(5000)}};
  std::shared_ptr<Sink> sink = std::make_shared<Sink>();
  std::shared_ptr<app::SharedAppState> state = make_state();
  runtime::UnboundedSender<core::BrokerEvent> broker;
  runtime::JoinHandle<void> loop;
};

using Bench = BenchOf<CountingSink>;

// Arg 0: orders in the snapshot; arg 1: 0 = quotes (each changes the snapshot; a round ends when a
// "state-update" carries its last quote), 1 = depth of the active symbol (one "depth-update" each).
void BM_StreamLoopThroughput(benchmark::State& st) {
  Bench bench(static_cast<int>(st.range(0)));
  const bool depth_events = st.range(1) == 1;
  constexpr int kRound = 200;
  std::vector<core::BrokerEvent> depths;
  if (depth_events) {
    for (int i = 0; i < kRound; ++i) depths.push_back(depth(i));
  }
  std::uint64_t sent = 0;
  for (auto _ : st) {
    if (depth_events) {
      for (const auto& e : depths) (void)bench.broker.send(e);
      sent += kRound;
      bench.wait_for(sent);
      continue;
    }
    for (int i = 0; i < kRound; ++i) (void)bench.broker.send(quote(static_cast<int>(sent) + i));
    sent += kRound;
    while (bench.sink->last_quote() < static_cast<std::int64_t>(sent) - 1) std::this_thread::yield();
  }
  st.SetItemsProcessed(static_cast<std::int64_t>(sent));
  st.counters["payload_bytes"] = benchmark::Counter(static_cast<double>(bench.sink->bytes()) / static_cast<double>(sent));
}
BENCHMARK(BM_StreamLoopThroughput)->Args({1000, 0})->Args({0, 0})->Args({1000, 1})->UseRealTime()->Unit(benchmark::kMillisecond);

// One event at a time: from the push to the emitted "state-update".
void BM_StreamLoopLatency(benchmark::State& st) {
  Bench bench(static_cast<int>(st.range(0)));
  std::vector<double> micros;
  std::uint64_t sent = 0;
  int i = 0;
  for (auto _ : st) {
    const auto pushed = Clock::now();
    (void)bench.broker.send(quote(i++));
    bench.wait_for(++sent);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::duration(bench.sink->last_ns()) -
                                                                pushed.time_since_epoch())
                         .count());
  }
  std::sort(micros.begin(), micros.end());
  st.counters["p50_us"] = micros[micros.size() / 2];
  st.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}
BENCHMARK(BM_StreamLoopLatency)->Arg(1000)->Arg(0)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Tells from each "state-update" which pushes it covers: a quote carries its push's number in its timestamp,
// and the snapshot's price keeps the last one applied.
class SequenceSink : public core::EventSink {
 public:
  static constexpr std::int64_t kNone = -1;

  core::EmitResult emit(std::string_view event, std::string payload, const core::EventTarget&) override {
    if (event != "state-update") return {};
    const auto now = Clock::now().time_since_epoch().count();
    const auto seq = last_push_in(payload);
    if (seq < 0) return {};
    emitted_.push_back({now, seq});
    last_seq_.store(seq, std::memory_order_release);
    return {};
  }

  void reserve(std::size_t n) { emitted_.reserve(n); }
  std::int64_t last_seq() const { return last_seq_.load(std::memory_order_acquire); }
  // Read after last_seq() has shown the last push: the loop writes no more then.
  struct Emitted {
    std::int64_t ns;
    std::int64_t seq;
  };
  const std::vector<Emitted>& emitted() const { return emitted_; }

 private:
  std::vector<Emitted> emitted_;
  std::atomic<std::int64_t> last_seq_{kNone};
};

// Args: orders in the snapshot, events per second, seconds, and what the events are: 0 quotes, 1 order events
// with the orders all take-profits on 20 held positions (each a claim the closes count). Each event changes the
// snapshot. Reports the
// latency from each push to the first "state-update" that carries it (p50, p99, max), the backlog (pushed,
// not yet emitted) at its largest in the first and in the last second, and how long the loop takes to
// catch up after the last push: a queue that grows shows as a last-second backlog far above the first's.
void BM_StreamLoopSustainedRate(benchmark::State& st) {
  const int orders = static_cast<int>(st.range(0));
  const std::int64_t rate = st.range(1);
  const std::int64_t seconds = st.range(2);
  const auto total = static_cast<std::size_t>(rate * seconds);
  const auto period = std::chrono::nanoseconds(1'000'000'000 / rate);
  const auto sample_every = static_cast<std::size_t>(rate / 10);

  const bool order_events = st.range(3) == 1;

  for (auto _ : st) {
    BenchOf<SequenceSink> bench(order_events ? bench::held_positions_with_orders(orders, true)
                                             : snapshot_with_orders(orders));
    bench.sink->reserve(total);
    std::vector<core::BrokerEvent> quotes;
    quotes.reserve(total);
    for (std::size_t i = 0; i < total; ++i) {
      const int push = static_cast<int>(i);
      quotes.push_back(order_events ? order_event(push, orders) : quote(push));
    }
    std::vector<std::int64_t> pushed(total);
    std::vector<std::int64_t> backlog;  // one sample every 100 ms

    const auto start = Clock::now() + std::chrono::milliseconds(50);
    for (std::size_t i = 0; i < total; ++i) {
      std::this_thread::sleep_until(start + period * static_cast<std::int64_t>(i));
      pushed[i] = Clock::now().time_since_epoch().count();
      (void)bench.broker.send(std::move(quotes[i]));
      if ((i + 1) % sample_every == 0) {
        backlog.push_back(static_cast<std::int64_t>(i) - bench.sink->last_seq());
      }
    }
    const auto last_push = Clock::now();
    const auto last = static_cast<std::int64_t>(total) - 1;
    while (bench.sink->last_seq() < last) std::this_thread::sleep_for(std::chrono::microseconds(100));
    const auto caught_up = Clock::now();

    std::vector<double> micros;
    micros.reserve(total);
    const auto& emitted = bench.sink->emitted();
    std::size_t k = 0;
    for (std::size_t i = 0; i < total; ++i) {
      while (emitted[k].seq < static_cast<std::int64_t>(i)) ++k;
      micros.push_back(static_cast<double>(emitted[k].ns - pushed[i]) / 1000.0);
    }
    std::sort(micros.begin(), micros.end());
    const auto per_second = static_cast<std::ptrdiff_t>(backlog.size() / static_cast<std::size_t>(seconds));
    st.counters["p50_us"] = micros[micros.size() / 2];
    st.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
    st.counters["max_us"] = micros.back();
    st.counters["backlog_first_s"] =
        static_cast<double>(*std::max_element(backlog.begin(), backlog.begin() + per_second));
    st.counters["backlog_last_s"] = static_cast<double>(*std::max_element(backlog.end() - per_second, backlog.end()));
    st.counters["catch_up_ms"] = std::chrono::duration<double, std::milli>(caught_up - last_push).count();
    st.counters["state_updates"] = static_cast<double>(emitted.size());
  }
}
BENCHMARK(BM_StreamLoopSustainedRate)
    ->Args({1000, 5000, 10, 0})
    ->Args({1000, 5000, 10, 1})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
