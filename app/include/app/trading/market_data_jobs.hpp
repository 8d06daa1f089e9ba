#pragma once
// The broker calls of the market-depth session when the connected broker is its data source, one blocking
// job per group. Each job owns its broker reference and symbol until it ends, so a disconnect meanwhile cannot
// pull the broker from under it. The answers of the calls are dropped as they come: a failed call reports
// nothing and the next call still runs; whether a subscription took is seen only in the events that arrive.
//
//   auto job = [broker, symbol] { market_data_subscribe_job(broker, symbol); };
//   (void)co_await run_broker_job(rt, std::move(job));
#include <memory>
#include <string>

#include "core/state/broker.hpp"

namespace orvane::app {

// Depth, time and sales, then quotes of the symbol.
void market_data_subscribe_job(std::shared_ptr<core::Broker> broker, std::string symbol);
// Depth and time and sales alone: the symbol box's fall back to the broker, which subscribes quotes itself.
void broker_feed_job(std::shared_ptr<core::Broker> broker, std::string symbol);
// Unsubscribes depth and time and sales; the quote subscription stays.
void market_data_stop_job(std::shared_ptr<core::Broker> broker, std::string symbol);
// Depth alone, on and off.
void depth_on_job(std::shared_ptr<core::Broker> broker, std::string symbol);
void depth_off_job(std::shared_ptr<core::Broker> broker, std::string symbol);
// Quotes alone, for the symbol box: its answer, which the caller may drop.
core::BrokerResult<void> connect_symbol_quotes_job(std::shared_ptr<core::Broker> broker, std::string symbol);

}  // namespace orvane::app
