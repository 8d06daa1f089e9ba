#pragma once
// What every broker command shares: take the connected broker or answer "Not connected", run one broker call
// as a job of the blocking pool, and the broker's label in status texts.
//
//   auto broker = co_await take_broker(state);
//   if (!broker) co_return runtime::unexpected(std::move(broker).error());
//   auto job = [b = *broker, symbol] { return b->search_symbols(symbol); };   // name the lambda: see task.hpp
//   auto found = co_await run_broker_job(rt, std::move(job));                 // "Task join error: {}" on failure
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/config/broker_config.hpp"
#include "core/state/event_sink.hpp"
#include "runtime/result.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace orvane::core {
class Broker;
}

namespace orvane::app {

struct SharedAppState;

inline constexpr std::string_view kNotConnected = "Not connected";

// A new reference to the connected broker, so that no lock is held while the broker works; "Not connected"
// when none is stored.
runtime::Task<runtime::Result<std::shared_ptr<core::Broker>, std::string>> take_broker(SharedAppState& state);

// Runs `job` as one job on the blocking pool and waits for it without holding a worker thread. A job that
// threw or was cancelled answers "Task join error: {}"; otherwise the job's own value, unchanged.
template <class F>
runtime::Task<runtime::Result<std::invoke_result_t<std::decay_t<F>&>, std::string>> run_broker_job(runtime::Runtime& rt,
                                                                                                  F job) {
  using R = std::invoke_result_t<std::decay_t<F>&>;
  auto joined = co_await rt.spawn_blocking(std::move(job)).join();
  if (!joined) co_return runtime::unexpected(joined.error().to_string());
  if constexpr (std::is_void_v<R>) {
    co_return runtime::Result<void, std::string>();
  } else {
    co_return std::move(*joined);
  }
}

// The broker's name in status texts: "IBKR", or "dxTrade".
std::string_view broker_label(core::BrokerType type);

// "{label}: Connected", the status of "connection-status" while connected.
std::string connected_status(core::BrokerType type);

}  // namespace orvane::app
