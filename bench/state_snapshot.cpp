// The "state-update" payload is written on every quote (each PriceUpdate emits the whole snapshot), so its
// writer is the hot path of the broker stream. This compares the streaming writer with the obvious
// alternative, building the same document as a nlohmann::ordered_json DOM and dumping it.
#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "core/state/app_state.hpp"
#include "core/state/payloads.hpp"

namespace {

using namespace orvane::core;
using nlohmann::ordered_json;

AppState large_snapshot() {
  AppState s;
  s.current_account = Account{"ACC-1", "CODE-1", true, "MARGIN", std::vector<std::string>{"STOCK", "ETF"}, "USD"};
  s.accounts = {*s.current_account, Account{"ACC-2", "CODE-2", false}};
  s.metrics = AccountMetrics{1000.5, -12.25, 50000, 100, 50, 50000, 900, 4000, 800, 1.5, 2.5, -3.5};
  for (int i = 0; i < 500; ++i) {
    const std::string symbol = "SYM" + std::to_string(i);
    Instrument in;
    in.id = std::to_string(1000 + i);
    in.symbol = symbol;
    in.description = symbol + " Holdings Inc.";
    in.type = "STOCK";
    in.currency = "USD";
    in.currencyPrecision = 2;
    in.precision = 4;
    in.priceIncrement = 0.01;
    in.lotSize = 100;
    in.open = true;
    in.additionalFields = std::map<std::string, std::string>{{"EASY_TO_BORROW", i % 2 ? "true" : "false"}};
    s.instruments.push_back(std::move(in));
    s.prices.emplace(symbol, PriceQuote{symbol, 10.0 + i * 0.01, 10.02 + i * 0.01, 10.01 + i * 0.01,
                                        1700000000123 + i, 150000 + i});
  }
  for (int i = 0; i < 200; ++i) {
    Position p;
    p.uid = "pos-" + std::to_string(i);
    p.accountId = "ACC-1";
    p.positionKey = PositionKey{std::to_string(1000 + i), "PC-" + std::to_string(i)};
    p.quantity = (i % 2 ? -1 : 1) * (100.0 + i);
    p.cost = 1234.56 + i;
    p.costBasis = 12.3456 + i;
    p.openCost = 1234.56 + i;
    p.time = 1700000000000 + i;
    p.modifiedTime = 1700000001000 + i;
    p.userLogin = "trader";
    p.symbol = "SYM" + std::to_string(i);
    s.positions.push_back(std::move(p));
  }
  for (int i = 0; i < 1000; ++i) {
    const std::string symbol = "SYM" + std::to_string(i % 500);
    Order o;
    o.account = "ACC-1";
    o.orderId = std::to_string(500000 + i);
    o.orderCode = "OC-" + std::to_string(i);
    o.version = 2;
    o.clientOrderId = "client-" + std::to_string(i);
    o.legCount = 2;
    o.type = "LIMIT";
    o.instrument = symbol;
    o.status = "WORKING";
    o.finalStatus = false;
    o.side = i % 2 ? "SELL" : "BUY";
    o.tif = "DAY";
    o.legs = std::vector<OrderLeg>{OrderLeg{symbol, "OPENING", 10.25, 1, 100, 40, 60, 10.24},
                                   OrderLeg{symbol, "CLOSING", 10.5, 1, 100, 0, 100, std::nullopt}};
    o.issueTime = "2024-01-02T14:30:00Z";
    o.transactionTime = "2024-01-02T14:31:00Z";
    o.orderChainId = "chain-" + std::to_string(i);
    o.quantity = 100;
    o.limitPrice = 10.25 + i * 0.01;
    o.filledQuantity = 40;
    o.remainingQuantity = 60;
    o.timeInForce = "DAY";
    s.orders.push_back(std::move(o));
  }
  s.connected = true;
  s.status = "Connected";
  return s;
}

// --- The DOM route: the same keys in the same order, built as ordered_json.

template <class T>
ordered_json opt(const std::optional<T>& v) {
  return v ? ordered_json(*v) : ordered_json();
}

ordered_json dom(const Account& a) {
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
  ordered_json legs;
  if (o.legs) {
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
  ordered_json key;
  if (p.positionKey) key = {{"instrumentId", opt(p.positionKey->instrumentId)},
                            {"positionCode", opt(p.positionKey->positionCode)}};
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

template <class T>
ordered_json dom_list(const std::vector<T>& items) {
  auto out = ordered_json::array();
  for (const auto& item : items) out.push_back(dom(item));
  return out;
}

std::string dom_state_update(const AppState& s) {
  auto prices = ordered_json::object();
  for (const auto& [symbol, quote] : s.prices) prices[symbol] = dom(quote);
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
  return payload.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// Times one route from snapshot to payload text, reporting bytes per second over the payload written.
template <class Write>
void measure(benchmark::State& bench, const AppState& s, Write write) {
  std::size_t bytes = 0;
  for (auto _ : bench) {
    std::string payload = write(s);
    bytes = payload.size();
    benchmark::DoNotOptimize(payload.data());
  }
  bench.SetBytesProcessed(static_cast<std::int64_t>(bytes) * bench.iterations());
  bench.counters["payload_bytes"] = static_cast<double>(bytes);
}

std::string streamed_state_update(const AppState& s) {
  std::string payload;
  append_state_update_json(payload, s);
  return payload;
}

void BM_StateUpdate_StreamingWriter(benchmark::State& bench) {
  measure(bench, large_snapshot(), streamed_state_update);
}
BENCHMARK(BM_StateUpdate_StreamingWriter)->Unit(benchmark::kMicrosecond);

void BM_StateUpdate_OrderedJsonDom(benchmark::State& bench) {
  const AppState s = large_snapshot();
  // Only a fair race if both routes write the same document.
  if (nlohmann::json::parse(streamed_state_update(s)) != nlohmann::json::parse(dom_state_update(s))) {
    bench.SkipWithError("the two routes write different documents");
    return;
  }
  measure(bench, s, dom_state_update);
}
BENCHMARK(BM_StateUpdate_OrderedJsonDom)->Unit(benchmark::kMicrosecond);

// The copy the stream loop takes under the lock before emitting, for scale.
void BM_StateUpdate_SnapshotCopy(benchmark::State& bench) {
  const AppState s = large_snapshot();
  for (auto _ : bench) {
    AppState copy = s.clone();
    benchmark::DoNotOptimize(&copy);
  }
}
BENCHMARK(BM_StateUpdate_SnapshotCopy)->Unit(benchmark::kMicrosecond);

}  // namespace
