#pragma once
// The one run-time state of the process, shared by every command, task and blocking job, grouped by owner:
// the broker connection, the trading snapshot, the live configuration and the market-depth session.
// Tasks take a lock with `co_await m.lock()`; blocking-pool threads (the broker stream loop) with
// `m.blocking_lock()`, never from a worker thread.
//
// Lock order, outermost first; a path that holds two takes them in this order, and only these pairs occur:
//   broker.connecting    connect_broker from start to end (let go of once a disconnect overtakes it)
//   broker.lifecycle     connect_broker's steps that change the connection, disconnect_broker's teardown,
//                        switch_account's status; never across a broker's connect or a refresh
//   config               held while connect_broker starts the broker tunnel
//   trading_state        taken inside config only through lock_config_and_snapshot (switch_account's guard)
//   market_depth         held only for reads and writes of its values, never across a wait
//   broker (its values)  innermost: a plain mutex inside BrokerLink's operations, which take nothing else
// Nothing else holds two at once. The broker's lock is never held across a wait (see broker_link.hpp), so
// commands still answer while a connect or disconnect waits on the broker or on the stream loop.
#include <cstdint>
#include <optional>
#include <utility>

#include "app/state/broker_link.hpp"
#include "app/state/market_depth_session.hpp"
#include "app/trading/closes_in_flight.hpp"
#include "core/config/orvane2_config.hpp"
#include "core/state/app_state.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/task.hpp"

namespace orvane::app {

template <class T>
using Locked = runtime::AsyncMutex<T>;

struct SharedAppState {
  // The start values; `config` is moved in whole and the session's depth copies its market-data depth.
  explicit SharedAppState(core::Orvane2Config loaded);
  SharedAppState(const SharedAppState&) = delete;
  SharedAppState& operator=(const SharedAppState&) = delete;

  using ConfigGuard = runtime::MutexGuard<core::Orvane2Config>;
  using SnapshotGuard = runtime::MutexGuard<std::optional<core::AppState>>;
  // `config`, then `trading_state`: the one way to hold both.
  runtime::Task<std::pair<ConfigGuard, SnapshotGuard>> lock_config_and_snapshot();

  BrokerLink broker;

  // Trading snapshot: absent until a broker connects; kept after a disconnect.
  Locked<std::optional<core::AppState>> trading_state;
  // The closes sent on the current connection that its positions do not show yet; followed and booked only
  // while `trading_state` is held, so that a close's look at the position and its booking are one step.
  ClosesInFlight closes_in_flight;

  // The live configuration.
  Locked<core::Orvane2Config> config;

  MarketDepthSession market_depth;

 private:
  SharedAppState(std::uint64_t depth, core::Orvane2Config&& loaded);
};

}  // namespace orvane::app
