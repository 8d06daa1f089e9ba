#pragma once
// The IBKR BrokerStream: the connection's order-update and profit-and-loss subscriptions, a second handle to
// the broker record and its shutdown flag, handed to the stream's thread at start.
#include <atomic>
#include <memory>

#include "core/state/broker.hpp"
#include "ibkr/ibkr_broker.hpp"
#include "net/tws/client.hpp"

namespace orvane::ibkr {

class IbkrStream : public core::BrokerStream {
 public:
  IbkrStream(net::tws::Subscription order_updates, net::tws::Subscription pnl, std::shared_ptr<IbkrBroker> broker,
             std::shared_ptr<std::atomic<bool>> shutdown);

  // Starts the thread that holds the channel's sender. It follows the connection's end: the shutdown flag,
  // or the order-update subscription ending with the connection, closes the channel, which the stream loop
  // reports as a lost connection unless a stop was asked for.
  core::BrokerResult<core::BrokerStreamStart> start() override;

 private:
  std::unique_ptr<net::tws::Subscription> order_updates_;
  std::unique_ptr<net::tws::Subscription> pnl_;
  std::shared_ptr<IbkrBroker> broker_;
  std::shared_ptr<std::atomic<bool>> shutdown_;
};

}  // namespace orvane::ibkr
