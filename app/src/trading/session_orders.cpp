/*
 * Answers with the orders logged for the current UTC day. The registered command runs a read job
 * through spawn_blocking, because opening and stepping the database can wait; the job opens the
 * log read-only, binds the date and collects what TodaysOrdersRows yields. Unreadable rows are
 * dropped, while a failure to open, prepare or bind comes back as an error text. The orders become
 * JSON only after the job has been joined.
 */
#include "app/trading/session_orders.hpp"

#include <date/date.h>

#include <exception>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "app/commands/command_registrar.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/trading/order_log_db.hpp"
#include "core/config/config_dir.hpp"
#include "core/json/text_writer.hpp"
#include "core/state/record_json.hpp"
#include "runtime/runtime.hpp"

namespace orvane::app {

namespace {

runtime::Task<Answer> get_session_orders(runtime::Runtime& rt, std::function<SessionOrders()> job) {
  auto joined = co_await rt.spawn_blocking(std::move(job)).join();
  // Two failures are told apart: joined fails when the job itself did not finish, orders when it
  // ran and returned an error text.
  if (!joined) co_return runtime::unexpected(joined.error().to_string());
  auto& orders = *joined;
  if (!orders) co_return runtime::unexpected(std::move(orders).error());
  auto values = orders_to_json_values(*orders);
  if (!values) co_return runtime::unexpected("Serialize error: " + values.error());
  auto answer = nlohmann::ordered_json::array();
  // The conversion copies each object's members in the order they are held: ascending, as the answer wants.
  for (auto& value : *values) answer.push_back(nlohmann::ordered_json(std::move(value)));
  co_return answer;
}

}  // namespace

// The day is cut in UTC, not local time: 23:30 on 1 March in New York is 04:30 UTC on 2 March, so
// it gives 2 March.
std::string order_log_date(std::chrono::system_clock::time_point now) {
  return date::format("%F", date::floor<date::days>(now));
}

std::optional<core::Order> TodaysOrdersRows::next() {
  while (!ended_) {
    auto step = query_->step();
    // A failed step ends the rows as done does: the orders read so far stand. ended_ stops later
    // calls from stepping a finished statement, which would start it over.
    if (!step || *step == SqliteStatement::Step::done) {
      ended_ = true;
      break;
    }
    if (query_->column_type(0) != SqliteStatement::ColumnType::text) continue;
    // The view points into SQLite's own row and is good only until the next step, so the order is
    // parsed before the loop goes on.
    const auto text = query_->column_text(0);
    if (!core::json::is_valid_utf8(text)) continue;
    auto order = core::read_order_text(text);
    if (!order) continue;
    return std::move(*order);
  }
  return std::nullopt;
}

SessionOrders read_session_orders(const std::filesystem::path& db_path, std::chrono::system_clock::time_point now) {
  std::error_code ec;
  // A file that cannot even be looked at is left to the open below, which says why.
  if (!std::filesystem::exists(db_path, ec) && !ec) return std::vector<core::Order>{};

  auto db = SqliteDb::open(db_path, SqliteOpenMode::read_only);
  if (!db) return runtime::unexpected("Failed to open orders DB: " + db.error().message);
  if (auto r = db->set_busy_timeout(kOrderLogBusyTimeoutMs); !r) {
    return runtime::unexpected("Failed to open orders DB: " + r.error().message);
  }
  auto query = db->prepare(kTodaysOrdersSql);
  if (!query) return runtime::unexpected("Query failed: " + query.error().message);
  if (auto r = query->bind_text(1, order_log_date(now)); !r) {
    return runtime::unexpected("Query failed: " + r.error().message);
  }

  std::vector<core::Order> orders;
  auto rows = read_todays_orders_rows(*query);
  while (auto order = rows.next()) orders.push_back(std::move(*order));
  return orders;
}

SessionOrders read_session_orders_job() {
  const auto dir = core::config_dir();
  if (!dir) return runtime::unexpected(std::string("Could not determine DB path"));
  return read_session_orders(*dir / kOrderLogFileName, std::chrono::system_clock::now());
}

runtime::Result<std::vector<nlohmann::json>, std::string> orders_to_json_values(const std::vector<core::Order>& orders) {
  std::vector<nlohmann::json> values;
  values.reserve(orders.size());
  try {
    for (const auto& order : orders) values.push_back(core::to_json_value(order));
  } catch (const std::exception& e) {
    return runtime::unexpected(std::string(e.what()));
  }
  return values;
}

void register_session_orders_command(CommandRegistrar& r, std::function<SessionOrders()> job) {
  r.task("get_session_orders", [job = std::move(job)](runtime::Runtime& rt) { return get_session_orders(rt, job); });
}

}  // namespace orvane::app
