// The "state-update" payload is written on every quote (each PriceUpdate emits the whole snapshot), so its
// writer is the hot path of the broker stream. This compares the streaming writer with the obvious
// alternative, building the same document as a nlohmann::ordered_json DOM and dumping it.
#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "core/state/app_state.hpp"
#include "core/state/payloads.hpp"
#include "large_snapshot.hpp"

namespace {

using namespace orvane::core;
using nlohmann::ordered_json;
using orvane::bench::large_snapshot;

// --- The DOM route: the same keys in the same order, built as ordered_json.

template <class T>
ordered_json opt(const std::optional<T>& v) {
  // An empty optional becomes a default-constructed value, which is JSON null, so the key stays in
  // the document. A bid of 187.25 gives 187.25, and a missing bid gives null.
  return v ? ordered_json(*v) : ordered_json();
}

ordered_json dom(const Account& a) {
  // A brace list whose elements are all pairs starting with a string becomes an object, and
  // ordered_json keeps the pairs in the order written here. The id is no optional, so it goes in
  // directly and is never null.
  return {{"id", a.id},           {"accountCode", opt(a.accountCode)},         {"paperMoney", opt(a.paperMoney)},
          {"cashType", opt(a.cashType)}, {"tradeAssetTypes", opt(a.tradeAssetTypes)}, {"currency", opt(a.currency)}};
}

ordered_json dom(const AccountMetrics& m) {
  return {{"availableFunds", opt(m.availableFunds)},   {"openPl", opt(m.openPl)},
          {"equity", opt(m.equity)},                   {"initialMargin", opt(m.initialMargin)},
          {"maintenanceMargin", opt(m.maintenanceMargin)}, {"netLiquidation", opt(m.netLiquidation)},
          {"cashWithoutLoan", opt(m.cashWithoutLoan)}, {"stockBuyingPower", opt(m.stockBuyingPower)},
          {"settledFunds", opt(m.settledFunds)},       {"dayClosedPl", opt(m.dayClosedPl)},
          {"dayNetPl", opt(m.dayNetPl)},               {"dayOpenPl", opt(m.dayOpenPl)}};
}

ordered_json dom(const OrderLeg& l) {
  return {{"instrument", opt(l.instrument)}, {"positionEffect", opt(l.positionEffect)},
          {"price", opt(l.price)},           {"legRatio", opt(l.legRatio)},
          {"quantity", opt(l.quantity)},     {"filledQuantity", opt(l.filledQuantity)},
          {"remainingQuantity", opt(l.remainingQuantity)}, {"averagePrice", opt(l.averagePrice)}};
}

ordered_json dom(const Order& o) {
  // Stays null when the order has no legs field.
  ordered_json legs;
  if (o.legs) {
    // Makes the value an array before the loop, so a legs list that is present but empty is
    // written as [] and not as null.
    legs = ordered_json::array();
    for (const auto& l : *o.legs) legs.push_back(dom(l));
  }
  return {{"account", opt(o.account)},
          {"orderId", opt(o.orderId)},
          {"orderCode", opt(o.orderCode)},
          {"version", opt(o.version)},
          {"clientOrderId", opt(o.clientOrderId)},
          {"actionCode", opt(o.actionCode)},
          {"legCount", opt(o.legCount)},
          {"type", opt(o.type)},
          {"instrument", opt(o.instrument)},
          {"status", opt(o.status)},
          {"finalStatus", opt(o.finalStatus)},
          {"side", opt(o.side)},
          {"tif", opt(o.tif)},
          {"legs", std::move(legs)},
          {"issueTime", opt(o.issueTime)},
          {"transactionTime", opt(o.transactionTime)},
          {"orderChainId", opt(o.orderChainId)},
          {"quantity", opt(o.quantity)},
          {"limitPrice", opt(o.limitPrice)},
          {"averagePrice", opt(o.averagePrice)},
          {"filledQuantity", opt(o.filledQuantity)},
          {"remainingQuantity", opt(o.remainingQuantity)},
          {"rejectReason", opt(o.rejectReason)},
          {"timeInForce", opt(o.timeInForce)}};
}

ordered_json dom(const Position& p) {
  // Null unless the position has a key. When it has one, the object holds both parts, and each of
  // them can still be null on its own.
  ordered_json key;
  if (p.positionKey) key = {{"instrumentId", opt(p.positionKey->instrumentId)},
                            {"positionCode", opt(p.positionKey->positionCode)}};
  // takeProfit and stopLoss are the constant null, so this route passes the comparison in
  // BM_StateUpdate_OrderedJsonDom only while the streamed text carries the same there.
  return {{"uid", opt(p.uid)},           {"accountId", opt(p.accountId)}, {"positionKey", std::move(key)},
          {"quantity", opt(p.quantity)}, {"cost", opt(p.cost)},           {"costBasis", opt(p.costBasis)},
          {"openCost", opt(p.openCost)}, {"marginRate", opt(p.marginRate)}, {"time", opt(p.time)},
          {"modifiedTime", opt(p.modifiedTime)}, {"userLogin", opt(p.userLogin)}, {"takeProfit", nullptr},
          {"stopLoss", nullptr},         {"symbol", opt(p.symbol)}};
}

ordered_json dom(const Instrument& i) {
  return {{"id", opt(i.id)},
          {"symbol", opt(i.symbol)},
          {"description", opt(i.description)},
          {"type", opt(i.type)},
          {"subtype", opt(i.subtype)},
          {"currency", opt(i.currency)},
          {"currencyPrecision", opt(i.currencyPrecision)},
          {"precision", opt(i.precision)},
          {"pipsSize", opt(i.pipsSize)},
          {"quantityIncrement", opt(i.quantityIncrement)},
          {"quantityPrecision", opt(i.quantityPrecision)},
          {"priceIncrement", opt(i.priceIncrement)},
          {"lotSize", opt(i.lotSize)},
          {"multiplier", opt(i.multiplier)},
          {"open", opt(i.open)},
          {"tradingHours", opt(i.tradingHours)},
          {"additionalFields", opt(i.additionalFields)}};
}

ordered_json dom(const PriceQuote& q) {
  return {{"symbol", q.symbol}, {"bid", opt(q.bid)},           {"ask", opt(q.ask)},
          {"last", opt(q.last)}, {"timestamp", opt(q.timestamp)}, {"volume", opt(q.volume)}};
}

// The call to dom picks the overload by element type. Those overloads sit in this unnamed
// namespace, apart from the types' own, so argument-dependent lookup can't find them: one for a
// new element type must be declared above this template.
template <class T>
ordered_json dom_list(const std::vector<T>& items) {
  // Starting from an array makes an empty vector come out as [] where a default value would give
  // null.
  auto out = ordered_json::array();
  for (const auto& item : items) out.push_back(dom(item));
  return out;
}

std::string dom_state_update(const AppState& s) {
  // An explicit object, so a snapshot without prices yields {} and not null.
  auto prices = ordered_json::object();
  // ordered_json keeps its members in a vector and searches it linearly for a key, so each
  // insertion scans the symbols already added. That cost grows with the number of prices and is
  // part of this route's time.
  for (const auto& [symbol, quote] : s.prices) prices[symbol] = dom(quote);
  // Both arms of each conditional are ordered_json, with the empty one standing for null.
  ordered_json state = {{"current_account", s.current_account ? dom(*s.current_account) : ordered_json()},
                        {"accounts", dom_list(s.accounts)},
                        {"metrics", s.metrics ? dom(*s.metrics) : ordered_json()},
                        {"positions", dom_list(s.positions)},
                        {"orders", dom_list(s.orders)},
                        {"instruments", dom_list(s.instruments)},
                        {"prices", std::move(prices)},
                        {"connected", s.connected},
                        {"status", s.status},
                        {"short_locate_requests", ordered_json::array()}};
  ordered_json payload = {{"state", std::move(state)}};
  // Indent -1 writes everything on one line, and false leaves non-ASCII text as UTF-8 instead of
  // escaping it. The replace handler puts U+FFFD in place of invalid UTF-8, where the default
  // handler would throw.
  return payload.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// Times one route from snapshot to payload text, reporting bytes per second over the payload written.
template <class Write>
void measure(benchmark::State& bench, const AppState& s, Write write) {
  std::size_t bytes = 0;
  for (auto _ : bench) {
    // The string is created and destroyed inside the loop, so its allocation and release are timed
    // along with the writing.
    std::string payload = write(s);
    bytes = payload.size();
    benchmark::DoNotOptimize(payload.data());
  }
  // Only the last size is kept, which is enough because each iteration writes the same unchanged
  // snapshot: 1,000 bytes over 500 iterations count as 500,000.
  bench.SetBytesProcessed(static_cast<std::int64_t>(bytes) * bench.iterations());
  bench.counters["payload_bytes"] = static_cast<double>(bytes);
}

std::string streamed_state_update(const AppState& s) {
  // Starts empty on each call with nothing reserved here, so growing the buffer counts towards the
  // streaming route too, as it does for the string dump returns.
  std::string payload;
  append_state_update_json(payload, s);
  return payload;
}

void BM_StateUpdate_StreamingWriter(benchmark::State& bench) {
  // The temporary snapshot lives until measure returns, so the reference stays valid for the whole
  // run, and building it falls outside the timed loop.
  measure(bench, large_snapshot(), streamed_state_update);
}
BENCHMARK(BM_StateUpdate_StreamingWriter)->Unit(benchmark::kMicrosecond);

void BM_StateUpdate_OrderedJsonDom(benchmark::State& bench) {
  // Named because the check and the measurement both use it. The check runs once before timing and
  // parses both texts into nlohmann::json, which sorts its keys, so a difference in key order
  // alone passes, as does 400 against 400.0.
  const AppState s = large_snapshot();
  // Only a fair race if both routes write the same document.
  if (nlohmann::json::parse(streamed_state_update(s)) != nlohmann::json::parse(dom_state_update(s))) {
    bench.SkipWithError("the two routes write different documents");
    // SkipWithError only marks the run as failed and does not leave the function, so the return is
    // what keeps the timing loop from running.
    return;
  }
  measure(bench, s, dom_state_update);
}
BENCHMARK(BM_StateUpdate_OrderedJsonDom)->Unit(benchmark::kMicrosecond);

// The copy the stream loop takes under the lock before emitting, for scale.
void BM_StateUpdate_SnapshotCopy(benchmark::State& bench) {
  const AppState s = large_snapshot();
  for (auto _ : bench) {
    // The copy dies at the end of each iteration, so the figure covers freeing it as well as
    // making it.
    AppState copy = s.clone();
    // Passing the address out keeps the compiler from dropping a copy that nothing reads.
    benchmark::DoNotOptimize(&copy);
  }
}
BENCHMARK(BM_StateUpdate_SnapshotCopy)->Unit(benchmark::kMicrosecond);

}  // namespace
