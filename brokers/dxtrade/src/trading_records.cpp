/*
 * Reads order and position lists from JSON and completes orders whose fields came under other
 * names or not at all. Reading and completing are separate steps: the caller reads the list first,
 * then passes it with the account to fill_missing_order_fields, which edits the orders in place
 * and never replaces a value already there.
 */
#include "dxtrade/trading_records.hpp"

#include <nlohmann/json.hpp>

#include "core/state/format_epoch_ms_utc.hpp"
#include "core/state/record_json.hpp"

namespace orvane::dxtrade {
namespace {

using core::json::ReadResult;

template <class Record>
ReadResult<Record> read_either_form(const nlohmann::json& value) {
  return core::read_record<Record>(value, core::json::RecordForm::ObjectOrArray);
}

// The smallest key of a JSON object with at least one key; nothing for any other value.
std::optional<std::string> first_key(const core::json::JsonValue& instruments) {
  // The kept text has its keys in ascending byte order, so only objects need parsing at all.
  if (instruments.text().empty() || instruments.text().front() != '{') return std::nullopt;
  const nlohmann::json value = instruments.value();
  if (!value.is_object() || value.empty()) return std::nullopt;
  // The JSON object iterates in key order, so {"MSFT":1,"AAPL":2} gives AAPL.
  return value.begin().key();
}

}  // namespace

ReadResult<std::vector<core::Order>> read_order_list(const nlohmann::json& body) {
  return core::json::list_of(read_either_form<core::Order>)(body);
}

ReadResult<std::vector<core::Position>> read_position_list(const nlohmann::json& body) {
  return core::json::list_of(read_either_form<core::Position>)(body);
}

void fill_missing_order_fields(std::vector<core::Order>& orders, std::string_view account) {
  for (core::Order& order : orders) {
    if (!order.account && !account.empty()) order.account = std::string(account);
    if (!order.instrument && order.instruments) order.instrument = first_key(*order.instruments);
    // The sign of the quantity carries the side: -100 becomes SELL, 100 becomes BUY, and 0 also
    // counts as BUY.
    if (!order.side && order.quantity) order.side = *order.quantity < 0 ? "SELL" : "BUY";
    if (!order.tif) order.tif = order.timeInForce;
    if (!order.issueTime && order.createdTime) order.issueTime = core::format_epoch_ms_utc(*order.createdTime);
    // The last fill wins over the last modification; with neither, the field stays unset.
    if (!order.transactionTime) {
      if (order.lastFillTime) {
        order.transactionTime = core::format_epoch_ms_utc(*order.lastFillTime);
      } else if (order.modifiedTime) {
        order.transactionTime = core::format_epoch_ms_utc(*order.modifiedTime);
      }
    }
  }
}

}  // namespace orvane::dxtrade
