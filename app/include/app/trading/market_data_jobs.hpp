#pragma once
// The broker calls of the market-depth session when the connected broker is its data source, one blocking
// job per group. Each job owns its broker reference and symbol until it ends, so a disconnect meanwhile cannot
// pull the broker from under it. A failed call does not stop the next one; the job answers what failed, so that
// the trader can be told which data will not come.
//
//   auto job = [broker, symbol] { return market_data_subscribe_job(broker, symbol); };
//   auto failed = co_await run_broker_job(rt, std::move(job));
#include <memory>
#include <optional>
#include <string>

#include "core/state/broker.hpp"

namespace orvane::app {

// The texts of the job's failed calls, in call order, joined by "; "; nothing when every call succeeded.
using FailedSubscriptions = std::optional<std::string>;

// Depth, time and sales, then quotes of the symbol.
FailedSubscriptions market_data_subscribe_job(std::shared_ptr<core::Broker> broker, std::string symbol);
// The same, telling apart whether the depth subscription holds: the broker feed is live only while it does.
struct FeedSubscription {
  bool depth = false;
  FailedSubscriptions failed;
};
FeedSubscription feed_subscribe_job(std::shared_ptr<core::Broker> broker, std::string symbol);
// Depth and time and sales alone: the symbol box's fall back to the broker, which subscribes quotes itself.
FailedSubscriptions broker_feed_job(std::shared_ptr<core::Broker> broker, std::string symbol);
// Unsubscribes depth and time and sales; the quote subscription stays.
FailedSubscriptions market_data_stop_job(std::shared_ptr<core::Broker> broker, std::string symbol);
// Depth alone, on and off.
FailedSubscriptions depth_on_job(std::shared_ptr<core::Broker> broker, std::string symbol);
FailedSubscriptions depth_off_job(std::shared_ptr<core::Broker> broker, std::string symbol);
// Quotes alone, for the symbol box: its answer, which the caller may drop.
core::BrokerResult<void> connect_symbol_quotes_job(std::shared_ptr<core::Broker> broker, std::string symbol);

}  // namespace orvane::app
