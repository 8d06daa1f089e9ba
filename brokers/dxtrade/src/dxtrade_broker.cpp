#include "dxtrade/dxtrade_broker.hpp"

#include <fmt/format.h>

#include "rest_call.hpp"

namespace orvane::dxtrade {

namespace {

core::CoreError not_built(std::string_view operation) {
  return core::CoreError::config(fmt::format("DXtrade {} is not in this build", operation));
}

}  // namespace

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

core::BrokerResult<std::vector<core::SymbolMatch>> DxTradeBroker::search_symbols(std::string_view) {
  return runtime::unexpected(not_built("symbol search"));
}
core::BrokerResult<core::Instrument> DxTradeBroker::get_instrument_info(std::string_view) {
  return runtime::unexpected(not_built("instrument info"));
}
core::BrokerResult<void> DxTradeBroker::switch_account(std::string_view) {
  return runtime::unexpected(not_built("account switch"));
}
core::BrokerResult<void> DxTradeBroker::subscribe_quotes(const std::vector<std::string>&) {
  return runtime::unexpected(not_built("quote subscription"));
}
core::BrokerResult<void> DxTradeBroker::subscribe_depth(const std::vector<std::string>&,
                                                        const std::vector<std::string>&) {
  return runtime::unexpected(not_built("depth subscription"));
}
core::BrokerResult<void> DxTradeBroker::subscribe_time_and_sales(const std::vector<std::string>&,
                                                                 const std::vector<std::string>&) {
  return runtime::unexpected(not_built("time-and-sales subscription"));
}
core::BrokerResult<std::vector<core::Position>> DxTradeBroker::get_positions() {
  if (!parts_.pushed_lists) return std::vector<core::Position>{};
  return parts_.pushed_lists->positions_of(current_account_id());
}
core::BrokerResult<std::vector<core::Order>> DxTradeBroker::get_orders() {
  if (!parts_.pushed_lists) return std::vector<core::Order>{};
  return parts_.pushed_lists->orders_of(current_account_id());
}
core::BrokerResult<void> DxTradeBroker::request_order_history(std::int64_t, std::int64_t) {
  return runtime::unexpected(not_built("order history"));
}
core::BrokerResult<void> DxTradeBroker::request_short_locate(std::string_view, std::int64_t, std::string_view) {
  return runtime::unexpected(not_built("short locates"));
}
core::BrokerResult<void> DxTradeBroker::accept_short_locate(std::string_view) {
  return runtime::unexpected(not_built("short locates"));
}
core::BrokerResult<void> DxTradeBroker::decline_short_locate(std::string_view) {
  return runtime::unexpected(not_built("short locates"));
}

}  // namespace orvane::dxtrade
