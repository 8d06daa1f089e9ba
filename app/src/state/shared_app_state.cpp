/*
 * Builds the state that commands share and takes its configuration and snapshot locks together.
 */
#include "app/state/shared_app_state.hpp"

#include "core/state/broker.hpp"

namespace orvane::app {

// The depth is read before the configuration moves into its member.
SharedAppState::SharedAppState(core::Orvane2Config loaded) : SharedAppState(loaded.l2.depth, std::move(loaded)) {}

// `loaded` arrives by reference, so nothing moves until `config` is initialised.
SharedAppState::SharedAppState(std::uint64_t depth, core::Orvane2Config&& loaded)
    : config(std::move(loaded)), market_depth(depth) {}

// Callers needing both locks get one order, configuration first, and so cannot deadlock each
// other.
runtime::Task<std::pair<SharedAppState::ConfigGuard, SharedAppState::SnapshotGuard>>
SharedAppState::lock_config_and_snapshot() {
  auto held_config = co_await config.lock();
  auto held_snapshot = co_await trading_state.lock();
  co_return std::pair(std::move(held_config), std::move(held_snapshot));
}

}  // namespace orvane::app
