#include "app/trading/market_data_jobs.hpp"

#include <utility>
#include <vector>

#include "core/state/broker.hpp"

namespace orvane::app {

namespace {
using Symbols = std::vector<std::string>;
}

void market_data_subscribe_job(std::shared_ptr<core::Broker> broker, std::string symbol) {
  broker_feed_job(broker, symbol);
  (void)broker->subscribe_quotes(Symbols{std::move(symbol)});
}

void broker_feed_job(std::shared_ptr<core::Broker> broker, std::string symbol) {
  const Symbols one{std::move(symbol)};
  (void)broker->subscribe_depth(one, {});
  (void)broker->subscribe_time_and_sales(one, {});
}

void market_data_stop_job(std::shared_ptr<core::Broker> broker, std::string symbol) {
  const Symbols one{std::move(symbol)};
  (void)broker->subscribe_depth({}, one);
  (void)broker->subscribe_time_and_sales({}, one);
}

void depth_on_job(std::shared_ptr<core::Broker> broker, std::string symbol) {
  const Symbols one{std::move(symbol)};
  (void)broker->subscribe_depth(one, {});
}

void depth_off_job(std::shared_ptr<core::Broker> broker, std::string symbol) {
  const Symbols one{std::move(symbol)};
  (void)broker->subscribe_depth({}, one);
}

core::BrokerResult<void> connect_symbol_quotes_job(std::shared_ptr<core::Broker> broker, std::string symbol) {
  return broker->subscribe_quotes(Symbols{std::move(symbol)});
}

}  // namespace orvane::app
