#pragma once
// The DXtrade implementation of Broker: one per connection, built by connect, shared with every broker job in
// flight. Only the cookie jar and the current account change after connect, each behind its own mutex.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/broker_config.hpp"
#include "core/state/broker.hpp"
#include "dxtrade/auth.hpp"
#include "dxtrade/dxtrade_stream.hpp"
#include "dxtrade/pushed_lists.hpp"
#include "dxtrade/timings.hpp"
#include "net/http/agent.hpp"

namespace orvane::platform {
class CredentialStore;
}

namespace orvane::dxtrade {

struct RestSession;

// What connect reaches outside its arguments.
struct ConnectServices {
  platform::CredentialStore* credentials = nullptr;  // null: the system's credential store
  DxTradeTimings timings;
};

class DxTradeBroker final : public core::Broker {
 public:
  struct Parts {
    std::string base_url;
    std::string csrf_token;
    std::string tracking_id;
    std::optional<std::string> default_stock_route;
    net::http::Agent agent;
    std::shared_ptr<CookieJar> cookie_jar;
    std::shared_ptr<CurrentAccount> current_account;
    bool allow_live = false;
    // Null answers empty lists.
    std::shared_ptr<PushedLists> pushed_lists;
    // The stream reader's stop flag (DxTradeStream::stop_flag); null when the broker has no stream.
    std::shared_ptr<std::atomic<bool>> reader_stop;
  };
  explicit DxTradeBroker(Parts parts);

  // Blocking, on the blocking pool: login, push channel and its first burst, account switch, live-account
  // guard, default stock route. Nothing is shared with another thread before it returns.
  static core::BrokerResult<core::BrokerConnection> connect(const core::BrokerConfig& broker,
                                                            const core::AccountConfig& account,
                                                            const ConnectServices& services = {});

  // The REST header set with the jar's present Cookie value.
  std::vector<net::http::Header> browser_headers() const;

  const std::string& base_url() const { return parts_.base_url; }
  const std::string& tracking_id() const { return parts_.tracking_id; }
  const std::optional<std::string>& default_stock_route() const { return parts_.default_stock_route; }
  std::optional<std::string> current_account_id() const override;
  bool allow_live() const { return parts_.allow_live; }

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
  // Positions and orders arrive only through the push stream: these answer what it last delivered for the
  // current account (current_account_id), so a refresh re-applies it rather than clearing it.
  core::BrokerResult<std::vector<core::Position>> get_positions() override;
  core::BrokerResult<std::vector<core::Order>> get_orders() override;
  bool streams_market_data() const override { return true; }
  std::string name() const override { return "dxtrade"; }
  core::BrokerResult<void> request_order_history(std::int64_t from_ms, std::int64_t to_ms) override;
  core::BrokerResult<void> request_short_locate(std::string_view symbol, std::int64_t quantity,
                                                std::string_view destination) override;
  core::BrokerResult<void> accept_short_locate(std::string_view locate_id) override;
  core::BrokerResult<void> decline_short_locate(std::string_view locate_id) override;
  // Tells the stream's reader to close the push socket and end; whoever holds its handle waits for it.
  void disconnect() override;

 private:
  // What every REST call of the connection sends through; it borrows this broker's fields.
  RestSession rest_session() const;

  Parts parts_;
};

}  // namespace orvane::dxtrade
