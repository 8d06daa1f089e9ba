/*
 * Runs market-data subscription calls on a broker for one symbol and gathers what failed into one
 * optional text. Within a job the calls run in turn, and a failed one does not stop the next. The
 * jobs that start a feed pass the symbol in the first list, those that stop one pass it in the
 * second. An empty result means that no call failed.
 */
#include "app/trading/market_data_jobs.hpp"

#include <utility>
#include <vector>

#include "core/state/broker.hpp"

namespace orvane::app {

namespace {

using Symbols = std::vector<std::string>;

// Failures are joined in call order: errors "a" and then "b" give "a; b", while a success leaves
// the text as it was.
void note(FailedSubscriptions& failed, const core::BrokerResult<void>& call) {
  if (call) return;
  failed = failed ? *failed + "; " + call.error().to_string() : call.error().to_string();
}

}  // namespace

FailedSubscriptions market_data_subscribe_job(std::shared_ptr<core::Broker> broker, std::string symbol) {
  return feed_subscribe_job(std::move(broker), std::move(symbol)).failed;
}

FeedSubscription feed_subscribe_job(std::shared_ptr<core::Broker> broker, std::string symbol) {
  const Symbols one{std::move(symbol)};
  FeedSubscription outcome;
  // Kept by name because its success is also reported on its own: the caller can tell that depth
  // works although another call failed.
  const auto depth = broker->subscribe_depth(one, {});
  outcome.depth = depth.has_value();
  note(outcome.failed, depth);
  note(outcome.failed, broker->subscribe_time_and_sales(one, {}));
  note(outcome.failed, broker->subscribe_quotes(one));
  return outcome;
}

FailedSubscriptions broker_feed_job(std::shared_ptr<core::Broker> broker, std::string symbol) {
  const Symbols one{std::move(symbol)};
  FailedSubscriptions failed;
  note(failed, broker->subscribe_depth(one, {}));
  note(failed, broker->subscribe_time_and_sales(one, {}));
  return failed;
}

FailedSubscriptions market_data_stop_job(std::shared_ptr<core::Broker> broker, std::string symbol) {
  const Symbols one{std::move(symbol)};
  FailedSubscriptions failed;
  // Only depth and time-and-sales are dropped here; the quotes that feed_subscribe_job also asked
  // for are left alone.
  note(failed, broker->subscribe_depth({}, one));
  note(failed, broker->subscribe_time_and_sales({}, one));
  return failed;
}

FailedSubscriptions depth_on_job(std::shared_ptr<core::Broker> broker, std::string symbol) {
  FailedSubscriptions failed;
  note(failed, broker->subscribe_depth(Symbols{std::move(symbol)}, {}));
  return failed;
}

FailedSubscriptions depth_off_job(std::shared_ptr<core::Broker> broker, std::string symbol) {
  FailedSubscriptions failed;
  note(failed, broker->subscribe_depth({}, Symbols{std::move(symbol)}));
  return failed;
}

core::BrokerResult<void> connect_symbol_quotes_job(std::shared_ptr<core::Broker> broker, std::string symbol) {
  return broker->subscribe_quotes(Symbols{std::move(symbol)});
}

}  // namespace orvane::app
