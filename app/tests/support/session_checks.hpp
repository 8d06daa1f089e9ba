#pragma once
// What a market-depth session holds when nothing of it runs: at start and after every teardown.
#include <gtest/gtest.h>

#include "app/state/market_depth_session.hpp"

namespace orvane::app::testing {

inline void expect_nothing_running(const MarketDepthValues& session) {
  for (const auto* task : {&session.connection_task, &session.depth_task, &session.trades_task, &session.volume_task,
                           &session.company_task, &session.status_task, &session.luld_task}) {
    EXPECT_FALSE(task->has_value());
  }
  EXPECT_FALSE(session.l2_shutdown_tx.has_value());
  EXPECT_FALSE(session.luld_shutdown_tx.has_value());
  EXPECT_FALSE(session.depth_command_tx.has_value());
  EXPECT_EQ(session.ibkr_depth_client, nullptr);
  EXPECT_FALSE(session.l2_connected);
  for (double figure : {session.l2_total_volume, session.l2_vwap, session.vwap_price_volume_sum, session.vwap_volume_sum}) {
    EXPECT_EQ(figure, 0.0);
  }
}

}  // namespace orvane::app::testing
