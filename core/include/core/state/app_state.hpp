#pragma once
// The trading snapshot of one broker connection: what the front end sees (the first ten members, written
// to JSON in this order) and the bookkeeping only the backend uses (the rest, never written).
//
// AppState{} is the empty snapshot (no account, nothing held, not connected, status "Disconnected").
// It has no lock of its own: once shared, every access happens under the trading_state mutex.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/state/broker_event.hpp"
#include "core/state/list_marks.hpp"
#include "core/state/records.hpp"

namespace orvane::core {

struct AppState {
  std::optional<Account> current_account;  // the whole record, not only its id
  std::vector<Account> accounts;
  std::optional<AccountMetrics> metrics;  // of the current account
  std::vector<Position> positions;        // of the current account
  std::vector<Order> orders;              // of the current account
  std::vector<Instrument> instruments;    // at most one per symbol (no symbol counts as one more)
  std::unordered_map<std::string, PriceQuote> prices;  // key = the quote's symbol
  bool connected = false;
  std::string status = "Disconnected";
  std::vector<ShortLocateRequest> short_locate_requests;  // at most one per id

  std::vector<std::string> short_locate_destinations;
  std::unordered_map<std::string, AccountMetrics> metrics_cache;  // last metrics per account
  DefaultRoutesMap default_routes;
  UserSettingsMap user_settings;
  // Lists that arrived for an account while none was current, applied when an account list names it.
  std::unordered_map<std::string, std::vector<Position>> buffered_positions;
  std::unordered_map<std::string, std::vector<Order>> buffered_orders;
  // What the broker said last about each account's lists and orders. A list read apart from the stream is laid
  // down only where nothing newer was applied since its read began: the newest word wins, whichever path
  // brought it.
  ListMarks list_marks;

  // A copy of the current account's id; nothing while no account is current.
  std::optional<std::string> current_account_id() const;
  // Whether user_settings holds "DEFAULT_ORDER_ROUTE_{id} STOCK" for the current account (value not looked
  // at; exact comparison). False while no account is current.
  bool has_default_order_route() const;
  // Whether data for `account_id` belongs here: always with no current account; never for an empty id;
  // otherwise when it equals the current id exactly.
  bool matches_current_account(std::string_view account_id) const;

  // Folds one event in and answers whether the snapshot may have changed (no comparison is made).
  // Never fails. Writes the "[state]" debug lines to standard error while is_debug_enabled().
  bool apply_event(BrokerEvent event);

  // A deep copy; spelled out for the call sites that copy the snapshot on purpose.
  AppState clone() const { return *this; }

  // The compact text form: the ten written members in order, each record in its key order.
  std::string serialize() const;
  void serialize_to(std::string& out) const;
  // The same content as a JSON value (keys in ascending byte order).
  nlohmann::json to_value() const;
};

}  // namespace orvane::core
