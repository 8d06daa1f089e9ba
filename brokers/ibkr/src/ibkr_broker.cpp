#include "ibkr/ibkr_broker.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "ibkr/snapshot_fetches.hpp"

namespace orvane::ibkr {

IbkrBroker::IbkrBroker(std::shared_ptr<net::tws::TwsClient> client, std::string current_account,
                       std::shared_ptr<std::atomic<bool>> shutdown, IbkrOperationLimits limits)
    : shutdown_(std::move(shutdown)),
      client_id_(client ? client->client_id() : 0),
      limits_(limits),
      client_(std::move(client)),
      current_account_(std::move(current_account)) {}

core::BrokerResult<std::shared_ptr<net::tws::TwsClient>> IbkrBroker::client() const {
  std::lock_guard lk(client_m_);
  if (!client_) return runtime::unexpected(core::CoreError::config("IBKR client disconnected"));
  return client_;
}

std::string IbkrBroker::ibkr_current_account() const {
  std::shared_lock lk(account_m_);
  return current_account_;
}

core::BrokerResult<std::string> IbkrBroker::close_position(std::string_view, std::string_view symbol) {
  return runtime::unexpected(core::CoreError::config(fmt::format("Use close_symbol_position for {} instead", symbol)));
}

std::optional<net::tws::OpenOrder> IbkrBroker::placed_order(std::int32_t order_id) const {
  std::lock_guard lk(placed_m_);
  auto it = placed_.find(order_id);
  if (it == placed_.end()) return std::nullopt;
  return it->second;
}

std::vector<net::tws::OpenOrder> IbkrBroker::placed_orders() const {
  std::vector<net::tws::OpenOrder> out;
  {
    std::lock_guard lk(placed_m_);
    out.reserve(placed_.size());
    for (const auto& [id, order] : placed_) out.push_back(order);
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.order_id < b.order_id; });
  return out;
}

void IbkrBroker::report_switches_to(std::optional<runtime::UnboundedSender<core::BrokerEvent>> events) {
  std::lock_guard lk(switches_m_);
  switches_ = std::move(events);
}

core::BrokerResult<void> IbkrBroker::switch_account(std::string_view account_id) {
  {
    std::unique_lock lk(account_m_);
    current_account_ = account_id;
  }
  // Sent before switch_account returns: the channel holds it ahead of every event the stream threads send for
  // the new account, and the refresh that follows a switch reads the snapshot's account only after two TWS
  // round trips, by which time the stream loop has applied it unless that loop is held up.
  std::lock_guard lk(switches_m_);
  if (switches_) (void)switches_->send(core::BrokerEvent::AccountSwitched{std::string(account_id)});
  return {};
}

core::BrokerResult<void> IbkrBroker::noop_ok() { return {}; }

core::BrokerResult<void> IbkrBroker::short_locate_unsupported() {
  return runtime::unexpected(core::CoreError::http("Short locate not supported"));
}

core::BrokerResult<void> IbkrBroker::subscribe_quotes(const std::vector<std::string>&) { return noop_ok(); }
core::BrokerResult<void> IbkrBroker::subscribe_depth(const std::vector<std::string>&,
                                                     const std::vector<std::string>&) {
  return noop_ok();
}
core::BrokerResult<void> IbkrBroker::subscribe_time_and_sales(const std::vector<std::string>&,
                                                              const std::vector<std::string>&) {
  return noop_ok();
}
core::BrokerResult<void> IbkrBroker::request_order_history(std::int64_t, std::int64_t) { return noop_ok(); }

core::BrokerResult<std::vector<core::Position>> IbkrBroker::get_positions() {
  auto c = client();
  if (!c) return runtime::unexpected(std::move(c.error()));
  auto positions = ibkr_fetch_positions(**c, ibkr_current_account(), limits_.answer);
  // An answer cut short is a failed refresh, not an account emptied of its positions.
  if (!positions && positions.error().cut_short()) {
    return runtime::unexpected(core::CoreError::config("Failed to fetch positions: " + positions.error().text));
  }
  return positions ? std::move(*positions) : std::vector<core::Position>{};
}

core::BrokerResult<std::vector<core::Order>> IbkrBroker::get_orders() {
  auto c = client();
  if (!c) return runtime::unexpected(std::move(c.error()));
  const auto since = shown_.mark();
  auto orders = ibkr_fetch_open_orders(**c, limits_.answer);
  // A listing cut short or refused says nothing of the orders: none ends by it, and the refresh keeps what the
  // last good listing showed.
  if (!orders) {
    return runtime::unexpected(core::CoreError::config("Failed to fetch open orders: " + orders.error().text));
  }
  // The refresh files this list under the current account, as the whole of that account's orders.
  const auto account = ibkr_current_account();
  return shown_.listing(ibkr_orders_of_account(std::move(*orders), account), account, since);
}

void IbkrBroker::orders_shown_before(const std::vector<core::Order>& orders) { shown_.shown_before(orders); }

std::string IbkrBroker::name() const { return "ibkr"; }

core::BrokerResult<void> IbkrBroker::request_short_locate(std::string_view, std::int64_t, std::string_view) {
  return short_locate_unsupported();
}
core::BrokerResult<void> IbkrBroker::accept_short_locate(std::string_view) { return short_locate_unsupported(); }
core::BrokerResult<void> IbkrBroker::decline_short_locate(std::string_view) { return short_locate_unsupported(); }

void IbkrBroker::disconnect() {
  std::fprintf(stderr, "[ibkr] disconnect: setting shutdown flag\n");
  // Raised before the close: a thread that sees the connection end then tells a disconnect from a lost
  // connection.
  disconnect_requested_.store(true);
  shutdown_->store(true);
  std::shared_ptr<net::tws::TwsClient> dropped;
  {
    std::lock_guard lk(client_m_);
    dropped = std::move(client_);
    client_.reset();
  }
  if (dropped) {
    // Operations and threads in flight may still hold handles: closing shuts the socket for them too, so
    // their waits end now rather than when they let go.
    dropped->close();
    dropped.reset();
    std::fprintf(stderr, "[ibkr] disconnect: client dropped, subscriptions will unblock\n");
  } else {
    std::fprintf(stderr, "[ibkr] disconnect: client already gone\n");
  }
}

}  // namespace orvane::ibkr
