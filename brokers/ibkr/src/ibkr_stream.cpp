#include "ibkr/ibkr_stream.hpp"

#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

namespace orvane::ibkr {

IbkrStream::IbkrStream(net::tws::Subscription order_updates, net::tws::Subscription pnl,
                       std::shared_ptr<IbkrBroker> broker, std::shared_ptr<std::atomic<bool>> shutdown)
    : order_updates_(std::make_unique<net::tws::Subscription>(std::move(order_updates))),
      pnl_(std::make_unique<net::tws::Subscription>(std::move(pnl))),
      broker_(std::move(broker)),
      shutdown_(std::move(shutdown)) {}

core::BrokerResult<core::BrokerStreamStart> IbkrStream::start() {
  if (!order_updates_) return runtime::unexpected(core::CoreError::config("IBKR stream already started"));
  auto [tx, rx] = runtime::unbounded_channel<core::BrokerEvent>();
  try {
    std::thread thread([tx = std::move(tx), orders = std::move(order_updates_), pnl = std::move(pnl_),
                        broker = std::move(broker_), shutdown = std::move(shutdown_)]() mutable {
      // Nothing is sent yet: the order, position and profit-and-loss events come with the stream threads.
      // The subscriptions are drained so that what TWS sends does not pile up meanwhile.
      while (!shutdown->load() && !tx.is_closed()) {
        if (!orders->recv_for(std::chrono::milliseconds(100)) && orders->ended()) break;
        while (pnl->try_recv()) {
        }
      }
      std::fprintf(stderr, "[ibkr] order stream thread exited\n");
    });
    return core::BrokerStreamStart{std::move(rx), core::StreamThread(std::move(thread))};
  } catch (const std::system_error& e) {
    return runtime::unexpected(core::CoreError::io_error(e.code()));
  }
}

}  // namespace orvane::ibkr
