// The TWS client's reader: messages per second from the fake gateway over loopback through the reader thread
// (framing, decoding, routing to the request's queue, taken by the caller), for openOrder answers and for
// tick messages of a market-data subscription; and the decode cost of one message in memory.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "net/tws/client.hpp"
#include "net/tws/messages.hpp"
#include "testkit/tws/fake_tws_gateway.hpp"
#include "testkit/tws/gateway_messages.hpp"

namespace {

using namespace orvane;
using testkit::tws::Fields;
using testkit::tws::FakeTwsSession;

// Must stay even, because the tick handler sends kBatch / 2 pairs: 2001 would give 1000 pairs,
// 2000 ticks, and the reading loop would wait for one more.
constexpr int kBatch = 2000;

Fields tick_string(const std::string& req_id) {
  return {"46", "6", req_id, "48", "189.52;100;1765893787000;1250300;189.41;false"};
}
Fields tick_size(const std::string& req_id) { return {"2", "6", req_id, "8", "12503"}; }

// One batch per request: kBatch openOrders and their end for reqAllOpenOrders, kBatch ticks for reqMktData.
std::unique_ptr<testkit::tws::FakeTwsGateway> batch_gateway() {
  // Static, so the text is built once and shared by every gateway, and the capture-free handler
  // below can still name it.
  static const std::string open_orders = [] {
    std::string out;
    for (int i = 0; i < kBatch; ++i) {
      testkit::tws::OpenOrderFixture o;
      o.order_id = i + 1;
      out += testkit::tws::frame_fields(testkit::tws::open_order(o));
    }
    // This closing message is what lets the reading loop of BM_ReaderOpenOrders run until recv()
    // gives nothing.
    return out + testkit::tws::frame_fields({"53", "1"});
  }();
  return std::make_unique<testkit::tws::FakeTwsGateway>([](FakeTwsSession& s) {
    if (!s.accept(176, "DU111")) return;
    s.serve({{"16", [](FakeTwsSession& s, const Fields&) { s.send_raw(open_orders); }},
             {"1", [](FakeTwsSession& s, const Fields& f) {
                // Built anew for each request, since every tick must carry the id the client chose
                // (f[2]) to reach its queue. The building therefore falls within the measured
                // time, unlike the open orders' text.
                std::string out;
                for (int i = 0; i < kBatch / 2; ++i) {
                  out += testkit::tws::frame_fields(tick_string(f[2]));
                  out += testkit::tws::frame_fields(tick_size(f[2]));
                }
                s.send_raw(out);
              }}});
  });
}

void BM_ReaderOpenOrders(benchmark::State& state) {
  auto gw = batch_gateway();
  auto client = net::tws::TwsClient::connect(gw->address(), 1);
  if (!client) return state.SkipWithError(client.error().text.c_str());
  for (auto _ : state) {
    auto sub = (*client)->all_open_orders();
    // Counts OpenOrder messages only, so another kind arriving in the stream cannot make up for a
    // lost order.
    int n = 0;
    while (auto m = sub->recv()) n += std::holds_alternative<net::tws::OpenOrder>(*m);
    if (n != kBatch) return state.SkipWithError("openOrder batch incomplete");
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
// Wall time, because the gateway and the reader thread work outside the benchmark's own thread,
// whose CPU time would miss them.
BENCHMARK(BM_ReaderOpenOrders)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReaderTicks(benchmark::State& state) {
  auto gw = batch_gateway();
  auto client = net::tws::TwsClient::connect(gw->address(), 1);
  if (!client) return state.SkipWithError(client.error().text.c_str());
  for (auto _ : state) {
    // A new subscription in each iteration makes the gateway send another batch.
    auto sub = (*client)->market_data(net::tws::stock_contract("AAPL"), "233", false, false);
    // Ticks have no closing message, so the loop counts to kBatch; reading until recv() gives
    // nothing would wait after the last tick.
    for (int n = 0; n < kBatch; ++n) {
      if (!sub->recv()) return state.SkipWithError("tick stream ended");
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_ReaderTicks)->Unit(benchmark::kMillisecond)->UseRealTime();

// Drops the four-byte length prefix, leaving the bytes decode_message takes.
std::string payload_of(const Fields& fields) { return testkit::tws::frame_fields(fields).substr(4); }

// The caller builds the payload before the loop, so only decoding and destroying the result are
// timed.
void decode_bench(benchmark::State& state, const std::string& payload) {
  for (auto _ : state) {
    auto m = net::tws::decode_message(payload, 176);
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_DecodeOpenOrder(benchmark::State& state) { decode_bench(state, payload_of(testkit::tws::open_order({}))); }
void BM_DecodeOrderStatus(benchmark::State& state) {
  decode_bench(state, payload_of(testkit::tws::order_status(11, "Submitted")));
}
void BM_DecodeTickString(benchmark::State& state) { decode_bench(state, payload_of(tick_string("1000000001"))); }
void BM_DecodeTickByTick(benchmark::State& state) {
  decode_bench(state, payload_of({"99", "1000000002", "2", "1765893787", "189.52", "100", "0", "NASDAQ", ""}));
}
void BM_DecodeDepthL2(benchmark::State& state) {
  decode_bench(state, payload_of({"13", "1", "1000000003", "2", "ARCA", "1", "0", "189.6", "300", "1"}));
}
// These keep the default CPU time, as decoding runs wholly on the benchmark's thread.
BENCHMARK(BM_DecodeOpenOrder);
BENCHMARK(BM_DecodeOrderStatus);
BENCHMARK(BM_DecodeTickString);
BENCHMARK(BM_DecodeTickByTick);
BENCHMARK(BM_DecodeDepthL2);

}  // namespace
