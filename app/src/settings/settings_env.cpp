/*
 * Keeps slow file work off the worker threads and hides where the market-depth connect comes from.
 * A config write becomes one job of the blocking pool, and the awaiting command resumes with its
 * result. A connect goes to the function handed in with the services, or to one that answers an
 * error.
 */
#include "settings/settings_env.hpp"

#include <filesystem>

#include "core/state/debug_log.hpp"

namespace orvane::app {

// The runtime is held by reference and must outlive this object. An empty connect function is
// replaced here, so connect_l2_session can call it unchecked.
SettingsEnv::SettingsEnv(runtime::Runtime& rt, SettingsServices services)
    : rt_(rt),
      credentials_(std::move(services.credentials)),
      connect_l2_(services.connect_l2_session ? std::move(services.connect_l2_session) : unavailable_l2_session()) {}

runtime::Task<runtime::Result<void, std::string>> SettingsEnv::write_config(
    const core::Orvane2Config& config, std::optional<std::string> new_log_file) const {
  // The job writes its own copy: were the waiting task aborted (at shutdown), the caller's lock on the live
  // record would end while the job still ran.
  auto job = [config = config, new_log_file = std::move(new_log_file)]() -> runtime::Result<void, std::string> {
    if (new_log_file) core::init_debug_log(std::filesystem::path(*new_log_file), core::debug_log_enabled());
    return config.save();
  };
  auto handle = rt_.spawn_blocking(std::move(job));
  auto joined = co_await handle.join();
  // Two failures are told apart: the job not finishing, and the save's own result, which passes
  // through unchanged.
  if (!joined) co_return runtime::unexpected(joined.error().to_string());
  co_return std::move(*joined);
}

runtime::Task<runtime::Result<void, std::string>> SettingsEnv::connect_l2_session(
    std::string symbol, std::shared_ptr<core::EventSink> sink, std::shared_ptr<SharedAppState> state) const {
  co_return co_await connect_l2_(std::move(symbol), std::move(sink), std::move(state));
}

L2SessionConnect unavailable_l2_session() {
  return [](std::string, std::shared_ptr<core::EventSink>,
            std::shared_ptr<SharedAppState>) -> runtime::Task<runtime::Result<void, std::string>> {
    co_return runtime::unexpected(std::string("market-depth session is not available in this build"));
  };
}

}  // namespace orvane::app
