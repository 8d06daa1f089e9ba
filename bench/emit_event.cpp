// What the broker stream loop pays, on its own thread, to send the trading snapshot as "state-update": writing
// the payload's text, and that plus handing it to the desktop shell the way the program does
// (Application::emit_json). The shell takes the text as our writers made it, so it is not parsed again; that
// parse is timed beside them for scale. The loop thread's share (queueing for each window, evaluating the
// page's script) is not the sender's and runs between iterations, untimed.
//
// The shell needs a display: run under xvfb-run -a. Logs go to standard error, so that
// --benchmark_format=json stays one JSON document on standard output.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/state/event_sink.hpp"
#include "core/state/front_end_events.hpp"
#include "core/state/payloads.hpp"
#include "large_snapshot.hpp"
#include "webview/application.hpp"

namespace {

using namespace orvane;
using platform::webview::Application;

// The program's event sink over the shell, as the desktop wires it.
class ShellSink final : public core::EventSink {
 public:
  explicit ShellSink(Application& app) : app_(app) {}
  core::EmitResult emit(std::string_view event, std::string payload_json, const core::EventTarget& target) override {
    return app_.emit_json(event, std::move(payload_json), target.label());
  }

 private:
  Application& app_;
};

// One shell for the whole run, with no window: what is posted to its loop finds no page and is dropped there.
class BenchShell {
 public:
  static BenchShell& instance() {
    static BenchShell shell;
    return shell;
  }
  Application* app() { return app_.get(); }
  const std::string& error() const { return error_; }
  // Runs what the emits posted, so that none of it piles up across iterations.
  void drain() {
    app_->quit(0);
    (void)app_->run();
  }

 private:
  BenchShell() {
    platform::webview::ApplicationOptions options;
    options.assets = &assets_;
    options.data_dir = root_ / "data";
    options.cache_dir = root_ / "cache";
    auto created = Application::create(std::move(options), [](platform::webview::Call, platform::webview::Reply) {});
    if (created) {
      app_ = std::move(*created);
    } else {
      error_ = "the shell did not start (run under xvfb-run -a): " + created.error();
    }
  }
  ~BenchShell() {
    app_.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  std::filesystem::path root_ =
      std::filesystem::temp_directory_path() / ("orvane-bench-emit-" + std::to_string(::getpid()));
  platform::webview::AssetTable assets_{{}, {}};
  std::unique_ptr<Application> app_;
  std::string error_;
};

std::string state_update_text(const core::AppState& s) {
  std::string payload;
  append_state_update_json(payload, s);
  return payload;
}

// The shell, or nothing with the benchmark marked as skipped for want of a display.
Application* shell_or_skip(benchmark::State& bench) {
  BenchShell& shell = BenchShell::instance();
  if (shell.app() == nullptr) bench.SkipWithError(shell.error().c_str());
  return shell.app();
}

void BM_StateUpdate_WriteText(benchmark::State& bench) {
  const core::AppState s = bench::large_snapshot();
  std::size_t bytes = 0;
  for (auto _ : bench) {
    std::string payload = state_update_text(s);
    bytes = payload.size();
    benchmark::DoNotOptimize(payload.data());
  }
  bench.SetBytesProcessed(static_cast<std::int64_t>(bytes) * bench.iterations());
  bench.counters["payload_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_StateUpdate_WriteText)->Unit(benchmark::kMicrosecond);

void BM_StateUpdate_Emit(benchmark::State& bench) {
  Application* app = shell_or_skip(bench);
  if (app == nullptr) return;
  const core::AppState s = bench::large_snapshot();
  ShellSink sink(*app);
  for (auto _ : bench) {
    auto emitted = core::emit_state_update(sink, s);
    benchmark::DoNotOptimize(emitted);
    bench.PauseTiming();
    BenchShell::instance().drain();
    bench.ResumeTiming();
  }
  bench.SetBytesProcessed(static_cast<std::int64_t>(state_update_text(s).size()) * bench.iterations());
}
BENCHMARK(BM_StateUpdate_Emit)->Unit(benchmark::kMicrosecond);

// The shell's share of the emit alone, on a text already written: on a busy machine the two above wander more
// than this differs between them.
void BM_StateUpdate_HandOver(benchmark::State& bench) {
  Application* app = shell_or_skip(bench);
  if (app == nullptr) return;
  const core::AppState s = bench::large_snapshot();
  std::size_t bytes = 0;
  for (auto _ : bench) {
    bench.PauseTiming();
    std::string payload = state_update_text(s);  // the writer's own buffer, with the room it leaves
    bytes = payload.size();
    bench.ResumeTiming();
    auto emitted = app->emit_json("state-update", std::move(payload), "main");
    benchmark::DoNotOptimize(emitted);
    bench.PauseTiming();
    BenchShell::instance().drain();
    bench.ResumeTiming();
  }
  bench.SetBytesProcessed(static_cast<std::int64_t>(bytes) * bench.iterations());
}
BENCHMARK(BM_StateUpdate_HandOver)->Unit(benchmark::kMicrosecond);

// The check the shell used to run on every payload before it was sent.
void BM_StateUpdate_ParseCheck(benchmark::State& bench) {
  const std::string payload = state_update_text(bench::large_snapshot());
  for (auto _ : bench) {
    bool valid = nlohmann::json::accept(payload);
    benchmark::DoNotOptimize(valid);
  }
  bench.SetBytesProcessed(static_cast<std::int64_t>(payload.size()) * bench.iterations());
}
BENCHMARK(BM_StateUpdate_ParseCheck)->Unit(benchmark::kMicrosecond);

}  // namespace
