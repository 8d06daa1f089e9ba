/*
 * Answers positions and orders from the lists the push channel fills, for whichever account is
 * current, and builds REST sessions from the parts that connect assembled. disconnect only raises
 * the flag that the stream's reader polls; it does not wait for the reader to end.
 */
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

core::BrokerResult<std::vector<core::Position>> DxTradeBroker::get_positions() {
  if (!parts_.pushed_lists) return std::vector<core::Position>{};
  // The id is fetched first and its lock released, so the account's mutex is not held during the
  // list lookup.
  return parts_.pushed_lists->positions_of(current_account_id());
}
core::BrokerResult<std::vector<core::Order>> DxTradeBroker::get_orders() {
  if (!parts_.pushed_lists) return std::vector<core::Order>{};
  return parts_.pushed_lists->orders_of(current_account_id());
}

void DxTradeBroker::disconnect() {
  if (parts_.reader_stop) parts_.reader_stop->store(true);
}

}  // namespace orvane::dxtrade
