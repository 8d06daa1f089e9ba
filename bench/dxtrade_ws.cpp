// The DXtrade push channel's reading route (parse_ws_frame: split, strict envelope read, decode_ws_message,
// then into_events) against nlohmann's json::parse alone on the same bytes: building the DOM is what any
// reader of these texts pays first, so it is the limit of this route.
//
// The frames are the JSON part alone (no length prefix), so both sides read exactly the same bytes.
#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "dxtrade/ws_frame.hpp"

namespace {

// One symbol's quote, as the server pushes it for every tick.
std::string quote_frame() {
  return R"({"type":"QUOTE","accountId":"D1","body":[{"symbol":"AAPL","bid":190.12,"ask":190.14,)"
         R"("markPrice":190.13,"date":1700000001234,"bidSize":300,"askSize":200}]})";
}

// A book of both model filters, `levels` levels a side, three exchanges a level: the shape of a depth
// subscription's updates.
std::string ladder_frame(int levels) {
  std::string books;
  for (const char* filter : {"ORDER", "COMPOSITE_REGIONAL"}) {
    std::string sides;
    for (const char* side : {"bids", "asks"}) {
      std::string list;
      for (int i = 0; i < levels; ++i) {
        list += fmt::format(R"({}{{"price":{:.2f},"size":{},"marketMakerTOs":[{{"exchangeCode":"NSDQ","size":{}}},)"
                            R"({{"exchangeCode":"ARCA","size":{}}},{{"exchangeCode":"EDGX","size":100}}]}})",
                            i ? "," : "", side[0] == 'b' ? 190.12 - i * 0.01 : 190.14 + i * 0.01, 300 + i * 100,
                            100 + i * 50, 100 + i * 50);
      }
      sides += fmt::format(R"(,"{}":[{}])", side, list);
    }
    books += fmt::format(R"({}{{"orderBookSymbol":{{"symbol":"AAPL","modelFilter":"{}"}}{}}})", books.empty() ? "" : ",",
                         filter, sides);
  }
  return R"({"type":"LADDER","accountId":"D1","body":[)" + books + "]}";
}

void run_route(benchmark::State& state, const std::string& frame) {
  std::size_t events = 0;
  for (auto _ : state) {
    orvane::dxtrade::WsFrame parsed = orvane::dxtrade::parse_ws_frame(frame);
    for (orvane::dxtrade::DxMessage& message : parsed.messages) events += std::move(message).into_events().size();
    benchmark::DoNotOptimize(events);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frame.size()));
}

void run_library_parse(benchmark::State& state, const std::string& frame) {
  for (auto _ : state) {
    nlohmann::json value = nlohmann::json::parse(frame);
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frame.size()));
}

const std::string kQuote = quote_frame();
const std::string kLadder = ladder_frame(10);

void BM_QuoteFrameToEvents(benchmark::State& s) { run_route(s, kQuote); }
void BM_QuoteFrameLibraryParse(benchmark::State& s) { run_library_parse(s, kQuote); }
void BM_Ladder10FrameToEvents(benchmark::State& s) { run_route(s, kLadder); }
void BM_Ladder10FrameLibraryParse(benchmark::State& s) { run_library_parse(s, kLadder); }

BENCHMARK(BM_QuoteFrameToEvents);
BENCHMARK(BM_QuoteFrameLibraryParse);
BENCHMARK(BM_Ladder10FrameToEvents);
BENCHMARK(BM_Ladder10FrameLibraryParse);

}  // namespace
