#include "ibkr/ibkr_connect.hpp"

#include <cstdio>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "answer_deadline.hpp"
#include "ibkr/ibkr_broker.hpp"
#include "ibkr/ibkr_stream.hpp"
#include "ibkr/mapping.hpp"

namespace orvane::ibkr {

namespace {

constexpr std::string_view kHintRejected =
    " \u2014 TWS/Gateway may have rejected the connection (duplicate client_id, or handshake failed). Check that TWS "
    "is running and API connections are enabled.";
constexpr std::string_view kHintNotRunning = " \u2014 is TWS/Gateway running and accepting API connections?";

void say(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

// A gateway that stops answering keeps its socket up: that is no lost connection, and the trader needs to know
// which request it left unanswered.
core::CoreError cut_short(std::string_view request, const FetchError& why, std::chrono::milliseconds limit) {
  if (why.timed_out()) {
    return core::CoreError::config(
        fmt::format("TWS/Gateway did not answer the {} request within {}", request, answer_limit_text(limit)));
  }
  return core::CoreError::config(
      fmt::format("Lost the TWS/Gateway connection while reading the {}: {}", request, why.text));
}

}  // namespace

std::atomic<std::int32_t>& ibkr_connect_counter() {
  static std::atomic<std::int32_t> counter{0};
  return counter;
}

std::string ibkr_connect_hint(std::string_view e) {
  const auto has = [&](std::string_view s) { return e.find(s) != std::string_view::npos; };
  if (has("fill whole buffer") || has("connection reset")) return std::string(kHintRejected);
  if (has("Connection refused") || has("No connection")) return std::string(kHintNotRunning);
  return {};
}

core::BrokerResult<core::BrokerConnection> ibkr_connect(const core::BrokerConfig& broker_config,
                                                        const core::AccountConfig& account_config,
                                                        const IbkrConnectServices& services) {
  const std::string address = broker_config.gateway_address.value_or(std::string(kDefaultGatewayAddress));
  const std::int32_t client_id =
      broker_config.client_id.value_or(kDefaultBaseClientId) + services.connect_counter->fetch_add(1);
  say(fmt::format("[ibkr] connecting to {} with client_id={}", address, client_id));

  auto connected = net::tws::TwsClient::connect(address, client_id, services.tws);
  if (!connected) {
    const auto& text = connected.error().text;
    return runtime::unexpected(core::CoreError::config(fmt::format(
        "Failed to connect to TWS/Gateway at {} (client_id={}): {}{}", address, client_id, text, ibkr_connect_hint(text))));
  }
  // From here on every early return drops the connection with this handle.
  std::shared_ptr<net::tws::TwsClient> client = std::move(*connected);
  say(fmt::format("[ibkr] connected successfully (server_version={})", client->server_version()));

  auto managed = client->managed_accounts(services.answer_limit);
  if (!managed) {
    return runtime::unexpected(core::CoreError::config("Failed to get managed accounts: " + managed.error().text));
  }
  if (managed->empty()) return runtime::unexpected(core::CoreError::config("No managed accounts returned by TWS"));

  // A configured id that TWS does not list is passed over in silence: the first managed account stands in.
  std::string current = managed->front();
  if (account_config.id) {
    for (const auto& id : *managed) {
      if (id == *account_config.id) current = id;
    }
  }
  std::vector<core::Account> accounts;
  for (const auto& id : *managed) accounts.push_back(ibkr_account_from_id(id));

  core::AppState state;
  state.apply_event(core::BrokerEvent::Accounts{accounts, ibkr_account_from_id(current)});

  // Before any snapshot is read: a live account is refused unless the settings allow it.
  if (!account_config.allow_live && state.current_account && state.current_account->paperMoney != true) {
    return runtime::unexpected(
        core::CoreError(core::CoreError::LiveAccountGuard{state.current_account->id, state.current_account->paperMoney}));
  }

  // A part that TWS refuses is left out of the snapshot; one whose answer is cut short fails the connect, so
  // that a lost connection never reads as an account without positions or orders.
  const auto limit = services.answer_limit;
  auto positions = ibkr_fetch_positions(*client, current, limit);
  if (!positions && positions.error().cut_short()) {
    return runtime::unexpected(cut_short("positions", positions.error(), limit));
  }
  if (positions && !positions->empty()) state.apply_event(core::BrokerEvent::Positions{current, std::move(*positions)});

  auto orders = ibkr_fetch_open_orders(*client, limit);
  if (!orders && orders.error().cut_short()) {
    return runtime::unexpected(cut_short("open orders", orders.error(), limit));
  }
  std::vector<core::Order> current_orders;
  if (orders) current_orders = ibkr_orders_of_account(std::move(*orders), current);
  if (!current_orders.empty()) state.apply_event(core::BrokerEvent::Orders{current, std::move(current_orders)});

  auto summary = ibkr_account_summary(*client, current, limit);
  if (!summary && summary.error().cut_short()) {
    return runtime::unexpected(cut_short("account summary", summary.error(), limit));
  }
  if (summary && *summary) state.apply_event(core::BrokerEvent::AccountMetrics{**summary, current});

  auto order_updates = client->order_updates();
  if (!order_updates) {
    return runtime::unexpected(core::CoreError::config("Failed to start order update stream: " +
                                                       order_updates.error().text));
  }
  // The order-update subscription goes with this scope when the P&L request fails.
  auto pnl = client->pnl(current, "");
  if (!pnl) return runtime::unexpected(core::CoreError::config("Failed to start P&L stream: " + pnl.error().text));

  auto shutdown = std::make_shared<std::atomic<bool>>(false);
  auto ibkr = std::make_shared<IbkrBroker>(std::move(client), current, shutdown,
                                           IbkrOperationLimits{services.answer_limit, services.cancel_limit});
  for (const auto& order : state.orders) ibkr->shown_orders().shown(order);
  core::BrokerConnection connection;
  connection.initial_state = std::move(state);
  connection.broker = ibkr;
  connection.stream = std::make_unique<IbkrStream>(std::move(*order_updates), std::move(*pnl), current, ibkr, shutdown,
                                                   services.stream);
  return connection;
}

}  // namespace orvane::ibkr
