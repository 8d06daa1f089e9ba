#include "app/state/market_depth_session.hpp"

#include <array>
#include <utility>

#include "app/trading/broker_command.hpp"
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

runtime::Task<void> MarketDepthSession::stop_l2_session(runtime::Runtime& rt, const BrokerLink& broker) {
  std::optional<std::string> symbol;
  {
    auto session = co_await values_.lock();
    symbol = session->l2_symbol;
  }
  // The broker's unsubscribe is a network call: the session's values stay free meanwhile, so the stream loop
  // and the forwarders are not held up behind it.
  if (symbol && broker.broker_connected()) {
    if (auto client = broker.broker_client()) {
      auto job = [client = std::move(client), symbol = std::move(*symbol)]() mutable {
        market_data_stop_job(std::move(client), std::move(symbol));
      };
      (void)co_await run_broker_job(rt, std::move(job));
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
