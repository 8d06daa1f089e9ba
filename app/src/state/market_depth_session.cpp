#include "app/state/market_depth_session.hpp"

#include <array>
#include <functional>
#include <string>
#include <utility>

#include "app/trading/market_data_jobs.hpp"
#include "runtime/runtime.hpp"

namespace orvane::app {

namespace {

runtime::Task<void> abort_and_wait(std::optional<TaskHandle> task) {
  if (!task) co_return;
  task->abort();
  // However it ended, it has ended.
  (void)co_await task->join();
}

}  // namespace

runtime::Task<void> MarketDepthSession::stop_l2_session(runtime::Runtime& rt, const BrokerLink& broker,
                                                        const std::function<void(std::string)>& tell_failure) {
  std::optional<std::string> symbol;
  {
    auto session = co_await values_.lock();
    symbol = session->l2_symbol;
    session->broker_feed = false;
  }
  // The broker's unsubscribe is a network call, and a broker that stalls its answers would hold the next
  // symbol's session behind it: it goes into the session's line of broker calls, and the teardown goes on.
  if (symbol && broker.broker_connected()) {
    if (auto client = broker.broker_client()) {
      broker_calls.post(rt, [client = std::move(client), symbol = std::move(*symbol), tell = tell_failure]() mutable {
        auto failed = market_data_stop_job(std::move(client), symbol);
        if (failed && tell) tell(symbol + ": " + *failed);
      });
    }
  }

  std::optional<StopSender> shutdown;
  {
    auto session = co_await values_.lock();
    session->depth_command_tx.reset();
    shutdown = std::exchange(session->l2_shutdown_tx, std::nullopt);
  }
  if (shutdown) shutdown->send(true);
  shutdown.reset();

  // The connection report first: the old session's source going down is no news for the page.
  std::array<std::optional<TaskHandle>, 6> forwarders;
  {
    auto session = co_await values_.lock();
    forwarders = {
        std::exchange(session->connection_task, std::nullopt), std::exchange(session->depth_task, std::nullopt),
        std::exchange(session->trades_task, std::nullopt),     std::exchange(session->volume_task, std::nullopt),
        std::exchange(session->company_task, std::nullopt),    std::exchange(session->status_task, std::nullopt)};
  }
  for (auto& task : forwarders) co_await abort_and_wait(std::move(task));

  std::optional<StopSender> luld_shutdown;
  {
    auto session = co_await values_.lock();
    luld_shutdown = std::exchange(session->luld_shutdown_tx, std::nullopt);
  }
  if (luld_shutdown) luld_shutdown->send(true);
  luld_shutdown.reset();
  std::optional<TaskHandle> luld;
  {
    auto session = co_await values_.lock();
    luld = std::exchange(session->luld_task, std::nullopt);
  }
  co_await abort_and_wait(std::move(luld));

  std::shared_ptr<depthscope::TwsClient> ibkr_client;
  {
    auto session = co_await values_.lock();
    ibkr_client = std::exchange(session->ibkr_depth_client, nullptr);
    session->l2_connected = false;
    session->torn_down = true;
    session->l2_total_volume = 0.0;
    session->l2_vwap = 0.0;
    session->vwap_price_volume_sum = 0.0;
    session->vwap_volume_sum = 0.0;
  }
}

}  // namespace orvane::app
