// The QUIC market-data client's receive path over loopback: depth frames from the fake service, as
// datagrams or as one stream each, through the client into its depth channel, drained as fast as they
// come. Reports the client's rate next to the service's own send rate, the frames lost (datagrams
// only: they are unreliable and dropped beyond the receive budget), and the CPU the client's one worker
// thread spends per frame (the service runs on a runtime of its own).
#include "depthscope/clients/quic_client.hpp"

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sys/resource.h>

#include <chrono>
#include <ctime>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "runtime/runtime.hpp"
#include "testkit/quic/fake_market_data_service.hpp"
#include "testkit/scoped_env.hpp"

namespace {

using namespace orvane;
using Clock = std::chrono::steady_clock;
using testkit::FakeFrame;

double thread_cpu_seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void BM_QuicClientDepthFrames(benchmark::State& state) {
  const auto via = state.range(0) == 0 ? FakeFrame::Via::Datagram : FakeFrame::Via::Stream;
  const std::size_t frames = static_cast<std::size_t>(state.range(1));
  testkit::ScopedEnv env;
  auto ca = testkit::trusted_test_ca(env);
  if (!ca) {
    state.SkipWithError(ca.error().c_str());
    return;
  }
  runtime::Runtime service_rt(runtime::RuntimeOptions{.worker_threads = 2});
  runtime::Runtime client_rt(runtime::RuntimeOptions{.worker_threads = 1});
  // The client's only worker thread, whose CPU clock measures the client alone.
  clockid_t client_clock{};
  {
    std::promise<pthread_t> worker;
    auto id = worker.get_future();
    (void)client_rt.spawn([](std::promise<pthread_t> p) -> runtime::Task<void> {
      p.set_value(pthread_self());
      co_return;
    }(std::move(worker)));
    pthread_getcpuclockid(id.get(), &client_clock);
  }

  double received_total = 0, lost_total = 0, seconds_total = 0, service_seconds_total = 0, cpu_total = 0;
  for (auto _ : state) {
    testkit::FakeConnectionScript script;
    script.frames.push_back(FakeFrame::depth(3, "bid", 187.25, 400, via));
    script.repeat = frames;
    auto service = testkit::FakeMarketDataService::start(service_rt, *ca, {script});
    if (!service) {
      state.SkipWithError(service.error().c_str());
      return;
    }
    auto [stop_tx, stop_rx] = runtime::watch_channel(false);
    const double cpu_before = thread_cpu_seconds(client_clock);
    auto handle = depthscope::spawn_quic_client(client_rt.executor(), service->url(), "AAPL", "KEY", false, false,
                                                std::move(stop_rx));
    std::size_t received = 0;
    std::optional<Clock::time_point> first;
    Clock::time_point last = Clock::now();
    while (received < frames) {
      auto r = handle.depth_rx.try_recv();
      if (r) {
        if (!first) first = Clock::now();
        ++received;
        last = Clock::now();
        continue;
      }
      // Datagrams may be lost: the round ends once the service is done and nothing came for a while.
      if (service->sending_done(0) && Clock::now() - last > std::chrono::milliseconds(300)) break;
      std::this_thread::yield();
    }
    const double cpu = thread_cpu_seconds(client_clock) - cpu_before;
    // The last frame can reach the client before the service has noted its own end; its finish time is
    // the zero time point until then.
    const auto service_limit = Clock::now() + std::chrono::seconds(30);
    while (!service->sending_done(0) && Clock::now() < service_limit) std::this_thread::yield();
    stop_tx.send(true);
    if (!service->sending_done(0)) {
      state.SkipWithError("the service did not finish sending within 30 s");
      return;
    }
    const double seconds = std::chrono::duration<double>(last - first.value_or(last)).count();
    state.SetIterationTime(seconds > 0 ? seconds : 1e-9);
    received_total += static_cast<double>(received);
    lost_total += static_cast<double>(frames - received);
    seconds_total += seconds;
    service_seconds_total += std::chrono::duration<double>(service->done_at(0) - service->accepted_at(0)).count();
    cpu_total += cpu;
  }
  const double rounds = static_cast<double>(state.iterations());
  state.counters["client_frames_per_s"] = received_total / seconds_total;
  state.counters["service_frames_per_s"] = static_cast<double>(frames) * rounds / service_seconds_total;
  state.counters["lost"] = lost_total / rounds;
  state.counters["client_cpu_us_per_frame"] = cpu_total / received_total * 1e6;
}

BENCHMARK(BM_QuicClientDepthFrames)
    ->ArgNames({"stream", "frames"})
    ->Args({0, 100'000})
    ->Args({1, 100'000})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
