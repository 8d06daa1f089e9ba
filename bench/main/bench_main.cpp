// The main of every benchmark. The libraries log through spdlog's default logger, which writes to standard
// output unless told otherwise; here it writes to standard error, so that standard output carries the
// report alone and --benchmark_format=json stays readable JSON.
#include <benchmark/benchmark.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <memory>

int main(int argc, char** argv) {
  // Before the first benchmark runs: a library's named loggers copy the default's sinks when first used.
  auto logger = std::make_shared<spdlog::logger>("", std::make_shared<spdlog::sinks::stderr_color_sink_mt>());
  logger->set_level(spdlog::default_logger()->level());
  spdlog::set_default_logger(std::move(logger));

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
