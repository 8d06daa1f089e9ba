#pragma once
// The IBKR BrokerStream: the connection's order-update and profit-and-loss subscriptions, a second handle to
// the broker record and its shutdown flag, handed at start to three threads that report on their own:
// positions polled on a timer, account metrics on every profit-and-loss update, and each changed order.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "core/state/broker.hpp"
#include "ibkr/ibkr_broker.hpp"
#include "net/tws/client.hpp"

namespace orvane::ibkr {

struct IbkrStreamTimings {
  // TWS streams no positions on this connection; they are asked for again every period.
  std::chrono::milliseconds position_poll{std::chrono::seconds(10)};
  // How often the polling thread looks at the shutdown flag while it waits.
  std::chrono::milliseconds shutdown_check{std::chrono::seconds(1)};
  // The order-update thread's pause when nothing is waiting.
  std::chrono::milliseconds order_idle{std::chrono::milliseconds(100)};
  // How often the profit-and-loss thread looks for an account switch while no update comes.
  std::chrono::milliseconds pnl_account_check{std::chrono::seconds(1)};
};

class IbkrStream : public core::BrokerStream {
 public:
  // `pnl` follows `pnl_account`; the stream moves it to each account that switch_account makes current.
  IbkrStream(net::tws::Subscription order_updates, net::tws::Subscription pnl, std::string pnl_account,
             std::shared_ptr<IbkrBroker> broker, std::shared_ptr<std::atomic<bool>> shutdown,
             IbkrStreamTimings timings = {});

  // Starts the position-polling thread, which starts the other two; answers its handle, whose end raises the
  // shutdown flag and waits for the polling thread. Each thread ends with the connection: disconnect's shutdown
  // flag or emptied client slot, the TWS connection's end, or a receiver gone. Once all three have ended the
  // channel closes, which the stream loop reports as a lost connection unless a stop was asked for; the end's
  // reason then names each order the connection sent that TWS never answered.
  core::BrokerResult<core::BrokerStreamStart> start() override;

 private:
  std::unique_ptr<net::tws::Subscription> order_updates_;
  std::unique_ptr<net::tws::Subscription> pnl_;
  std::string pnl_account_;
  std::shared_ptr<IbkrBroker> broker_;
  std::shared_ptr<std::atomic<bool>> shutdown_;
  IbkrStreamTimings timings_;
};

}  // namespace orvane::ibkr
