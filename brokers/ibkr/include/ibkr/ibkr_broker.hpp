#pragma once
// The IBKR implementation of Broker: one TWS connection in a client slot, the account that orders and
// polling follow, and the shutdown flag its stream threads watch. Shared by the trading commands and the
// stream; disconnect empties the slot itself, since the stream's threads keep the record alive.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/state/broker.hpp"
#include "ibkr/shown_orders.hpp"
#include "ibkr/snapshot_fetches.hpp"
#include "net/tws/client.hpp"

namespace orvane::ibkr {

// How long an operation waits for TWS before it gives up and says so.
struct IbkrOperationLimits {
  // Fetches, symbol search and contract details.
  std::chrono::milliseconds answer = kFetchAnswerLimit;
  // TWS confirms a cancel with a Cancelled status or refuses it at once with an error; this bounds its silence.
  std::chrono::milliseconds cancel{std::chrono::seconds(10)};
};

class IbkrBroker : public core::Broker {
 public:
  IbkrBroker(std::shared_ptr<net::tws::TwsClient> client, std::string current_account,
             std::shared_ptr<std::atomic<bool>> shutdown, IbkrOperationLimits limits = {});

  // A new handle to the connection, or CoreError::Config "IBKR client disconnected" once disconnect has
  // emptied the slot. The slot's lock is held only while the handle is copied.
  core::BrokerResult<std::shared_ptr<net::tws::TwsClient>> client() const;
  // A copy of the current account id, read under the read lock.
  std::string ibkr_current_account() const;
  // The API client id of this connection: the orders it placed are the ones it may cancel.
  std::int32_t client_id() const { return client_id_; }
  const std::shared_ptr<std::atomic<bool>>& shutdown_flag() const { return shutdown_; }
  // Whether disconnect was called. Marked before the shutdown flag is raised, so a thread that sees the flag
  // tells a disconnect from the stream's handle ending on a connection that stays up.
  bool disconnect_requested() const { return disconnect_requested_.load(); }
  // Where switch_account reports a switch, for as long as the stream runs: TWS has no notion of a current
  // account, so nothing else would tell the snapshot, and the new account's positions, orders and metrics
  // would be dropped as another account's. Cleared (nullopt) when the stream ends, so that the channel closes.
  void report_switches_to(std::optional<runtime::UnboundedSender<core::BrokerEvent>> events);
  const IbkrOperationLimits& limits() const { return limits_; }
  // The order place_order sent under `order_id` on this connection, as an open-order record without a state;
  // nullopt for an id it never sent. TWS may refuse an order with an error message alone, which names the id
  // and nothing else of the order.
  std::optional<net::tws::OpenOrder> placed_order(std::int32_t order_id) const;
  // Every order place_order sent on this connection, by order id.
  std::vector<net::tws::OpenOrder> placed_orders() const;
  // What this connection has shown of each order; the connect and the stream's order thread tell it theirs.
  ShownOrders& shown_orders() const { return shown_; }

  core::BrokerResult<std::string> place_order(const core::OrderRequest& order) override;
  core::BrokerResult<std::string> cancel_order(std::string_view account_id, std::string_view order_chain_id) override;
  core::BrokerResult<std::string> close_position(std::string_view position_code, std::string_view symbol) override;
  core::BrokerResult<std::vector<core::SymbolMatch>> search_symbols(std::string_view query) override;
  core::BrokerResult<core::Instrument> get_instrument_info(std::string_view symbol) override;
  core::BrokerResult<void> switch_account(std::string_view account_id) override;
  core::BrokerResult<void> subscribe_quotes(const std::vector<std::string>& symbols) override;
  core::BrokerResult<void> subscribe_depth(const std::vector<std::string>& start,
                                           const std::vector<std::string>& stop) override;
  core::BrokerResult<void> subscribe_time_and_sales(const std::vector<std::string>& start,
                                                    const std::vector<std::string>& stop) override;
  core::BrokerResult<std::vector<core::Position>> get_positions() override;
  // TWS's open orders, and those shown working that it no longer lists, ended.
  core::BrokerResult<std::vector<core::Order>> get_orders() override;
  void orders_shown_before(const std::vector<core::Order>& orders) override;
  std::string name() const override;
  core::BrokerResult<void> request_order_history(std::int64_t from_ms, std::int64_t to_ms) override;
  core::BrokerResult<void> request_short_locate(std::string_view symbol, std::int64_t quantity,
                                                std::string_view destination) override;
  core::BrokerResult<void> accept_short_locate(std::string_view locate_id) override;
  core::BrokerResult<void> decline_short_locate(std::string_view locate_id) override;
  void disconnect() override;

 private:
  // The operations that make no request and always succeed, and the short-locate refusal.
  static core::BrokerResult<void> noop_ok();
  static core::BrokerResult<void> short_locate_unsupported();

  std::shared_ptr<std::atomic<bool>> shutdown_;
  std::int32_t client_id_ = 0;
  std::atomic<bool> disconnect_requested_{false};
  IbkrOperationLimits limits_;
  mutable std::mutex client_m_;
  std::shared_ptr<net::tws::TwsClient> client_;
  mutable std::shared_mutex account_m_;
  std::string current_account_;
  mutable std::mutex placed_m_;
  std::unordered_map<std::int32_t, net::tws::OpenOrder> placed_;
  mutable ShownOrders shown_;
  std::mutex switches_m_;
  std::optional<runtime::UnboundedSender<core::BrokerEvent>> switches_;
};

}  // namespace orvane::ibkr
