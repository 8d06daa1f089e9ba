// Dispatch overhead: one call of a command whose body does nothing, from invoke to its answer.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "app/commands/command_registrar.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/commands/task_command.hpp"
#include "app/shell/shell_commands.hpp"
#include "runtime/runtime.hpp"

namespace {

using orvane::app::Answer;
using orvane::app::CommandContext;
using orvane::app::Dispatcher;
using orvane::app::Keys;

// A task command: the call moves into a new task on the runtime, which converts no arguments, runs the empty
// body and answers from a worker thread.
void BM_TaskCommandRoundTrip(benchmark::State& state) {
  orvane::runtime::Runtime rt;
  Dispatcher dispatcher(rt);
  if (!orvane::app::add_task(dispatcher, "refresh", Keys{},
                             [](const CommandContext&) -> orvane::runtime::Result<void, std::string> { return {}; })) {
    state.SkipWithError("registration failed");
    return;
  }
  std::atomic<bool> answered{false};
  for (auto _ : state) {
    answered.store(false, std::memory_order_relaxed);
    dispatcher.invoke("refresh", nlohmann::json::object(), "main",
                      [&](Answer a) {
                        benchmark::DoNotOptimize(a);
                        answered.store(true, std::memory_order_release);
                      });
    while (!answered.load(std::memory_order_acquire)) std::this_thread::yield();
  }
}
BENCHMARK(BM_TaskCommandRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A task command with three converted arguments, as place_order-sized calls carry.
void BM_TaskCommandWithArgumentsRoundTrip(benchmark::State& state) {
  orvane::runtime::Runtime rt;
  Dispatcher dispatcher(rt);
  if (!orvane::app::add_task(dispatcher, "request_short_locate", Keys{"symbol", "quantity", "destination"},
                             [](const CommandContext&, std::string, std::int64_t,
                                std::string) -> orvane::runtime::Result<void, std::string> { return {}; })) {
    state.SkipWithError("registration failed");
    return;
  }
  const nlohmann::json args = {{"symbol", "AAPL"}, {"quantity", 100}, {"destination", "LOCATE-DESK"}};
  std::atomic<bool> answered{false};
  for (auto _ : state) {
    answered.store(false, std::memory_order_relaxed);
    dispatcher.invoke("request_short_locate", args, "main", [&](Answer a) {
      benchmark::DoNotOptimize(a);
      answered.store(true, std::memory_order_release);
    });
    while (!answered.load(std::memory_order_acquire)) std::this_thread::yield();
  }
}
BENCHMARK(BM_TaskCommandWithArgumentsRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

// An inline command, answered before invoke returns: the name match (get_version is the 30th name compared)
// and the answer alone.
void BM_InlineCommandRoundTrip(benchmark::State& state) {
  Dispatcher dispatcher;
  if (!orvane::app::register_group(dispatcher, orvane::app::register_shell_commands)) {
    state.SkipWithError("registration failed");
    return;
  }
  for (auto _ : state) {
    dispatcher.invoke("get_version", nlohmann::json::object(), "main", [](Answer a) { benchmark::DoNotOptimize(a); });
  }
}
BENCHMARK(BM_InlineCommandRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace
