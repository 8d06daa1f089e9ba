#pragma once
// get_session_orders: the day's orders from the order log, newest write first, so that the "Positions &
// Orders" panel also lists what earlier runs of the program logged today. It reads the file only: no broker,
// no shared state.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/trading/sqlite_db.hpp"
#include "core/state/records.hpp"
#include "runtime/result.hpp"

namespace orvane::app {

class CommandRegistrar;

// "Today" is the current UTC calendar day, from 00:00:00 to 23:59:59 UTC, whatever the machine's time zone:
// `logged_at` is written in UTC, so the day is the same on every machine and a row's day never depends on
// where the program ran. The date in the form SQLite's date() gives ("YYYY-MM-DD").
std::string order_log_date(std::chrono::system_clock::time_point now);

// The day's query: its one column is raw_json; ?1 takes an order_log_date. Rows written within the same second
// come in the order they were written, newest first.
inline constexpr std::string_view kTodaysOrdersSql =
    "SELECT raw_json FROM orders WHERE date(logged_at) = ?1 ORDER BY datetime(logged_at) DESC, id DESC";

// Steps through the query's rows and yields each that reads as an Order. A row whose raw_json is not text,
// not valid UTF-8 or not exactly one Order object is skipped without a trace; a stepping error ends the
// listing with the rows read so far.
class TodaysOrdersRows {
 public:
  explicit TodaysOrdersRows(SqliteStatement& query) : query_(&query) {}
  std::optional<core::Order> next();

 private:
  SqliteStatement* query_;
  bool ended_ = false;
};

inline TodaysOrdersRows read_todays_orders_rows(SqliteStatement& query) { return TodaysOrdersRows(query); }

using SessionOrders = runtime::Result<std::vector<core::Order>, std::string>;

// The day's orders of the log at `db_path`, over a read-only connection of its own. No file: an empty list,
// and nothing is created. Errors: "Failed to open orders DB: {}", "Query failed: {}".
SessionOrders read_session_orders(const std::filesystem::path& db_path, std::chrono::system_clock::time_point now);

// The blocking job of get_session_orders: "orders.db" in the configuration folder, today.
// No folder: "Could not determine DB path".
SessionOrders read_session_orders_job();

// The orders in their value form (keys in ascending order), in list order.
runtime::Result<std::vector<nlohmann::json>, std::string> orders_to_json_values(const std::vector<core::Order>& orders);

// Registers get_session_orders, which runs `job` as one job on the dispatcher's blocking pool.
void register_session_orders_command(CommandRegistrar& r, std::function<SessionOrders()> job = read_session_orders_job);

}  // namespace orvane::app
