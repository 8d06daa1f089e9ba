#include "app/state/shared_app_state.hpp"

#include "core/state/broker.hpp"

namespace orvane::app {

// The depth is read before the configuration moves into its member.
SharedAppState::SharedAppState(core::Orvane2Config loaded) : SharedAppState(loaded.l2.depth, std::move(loaded)) {}

SharedAppState::SharedAppState(std::uint64_t depth, core::Orvane2Config&& loaded)
    : config(std::move(loaded)), l2_depth(depth) {}

}  // namespace orvane::app
