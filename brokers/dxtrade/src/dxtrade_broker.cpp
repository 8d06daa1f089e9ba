#include "dxtrade/dxtrade_broker.hpp"

#include "rest_call.hpp"

namespace orvane::dxtrade {

DxTradeBroker::DxTradeBroker(Parts parts) : parts_(std::move(parts)) {}

std::vector<net::http::Header> DxTradeBroker::browser_headers() const {
  return rest_session().headers();
}

RestSession DxTradeBroker::rest_session() const {
  return {parts_.agent, *parts_.cookie_jar, parts_.base_url, parts_.csrf_token, parts_.tracking_id};
}

std::optional<std::string> DxTradeBroker::current_account_id() const {
  std::lock_guard lock(parts_.current_account->mutex);
  return parts_.current_account->id;
}

core::BrokerResult<std::vector<core::Position>> DxTradeBroker::get_positions() { return std::vector<core::Position>{}; }
core::BrokerResult<std::vector<core::Order>> DxTradeBroker::get_orders() { return std::vector<core::Order>{}; }

}  // namespace orvane::dxtrade
