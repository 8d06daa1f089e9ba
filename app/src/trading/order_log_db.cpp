/*
 * Opens the SQLite order log and writes single rows to it. order_log_row lays an order out as a
 * row that borrows its texts, and insert_order_row binds that row to a prepared insert, runs it
 * and resets it for the next one. Opening prepares the directory, the connection and the table in
 * that order, and the first step that fails ends it with a message naming the step.
 */
#include "app/trading/order_log_db.hpp"

#include <fmt/format.h>

#include <system_error>

namespace orvane::app {

namespace {

SqliteResult<void> bind_text(SqliteStatement& stmt, int index, std::optional<std::string_view> value) {
  // A missing text is stored as NULL, which keeps it distinct from an empty one.
  if (!value) return stmt.bind_null(index);
  return stmt.bind_text(index, *value, false);
}

// The numbers are the parameter positions of the insert statement, so they must change together
// with its SQL.
SqliteResult<void> bind_row(SqliteStatement& stmt, const OrderLogRow& row) {
  SqliteResult<void> r = stmt.bind_text(1, row.account_id, false);
  // Runs a bind only while all before it succeeded, so r keeps the first error: if parameter 4
  // fails, 5 to 17 are not tried.
  const auto then = [&r](auto&& bind) {
    if (r) r = bind();
  };
  then([&] { return bind_text(stmt, 2, row.order_id); });
  then([&] { return bind_text(stmt, 3, row.order_chain_id); });
  then([&] { return stmt.bind_int64(4, row.version); });
  then([&] { return bind_text(stmt, 5, row.instrument); });
  then([&] { return bind_text(stmt, 6, row.side); });
  then([&] { return bind_text(stmt, 7, row.order_type); });
  then([&] { return bind_text(stmt, 8, row.status); });
  then([&] {
    // Three states are kept: NULL for not given, 1 for true, 0 for false.
    if (!row.final_status) return stmt.bind_null(9);
    return stmt.bind_int64(9, *row.final_status ? 1 : 0);
  });
  then([&] { return stmt.bind_double(10, row.quantity); });
  then([&] { return stmt.bind_double(11, row.limit_price); });
  then([&] { return stmt.bind_double(12, row.average_price); });
  then([&] { return stmt.bind_double(13, row.filled_quantity); });
  then([&] { return bind_text(stmt, 14, row.tif); });
  then([&] { return bind_text(stmt, 15, row.issue_time); });
  then([&] { return bind_text(stmt, 16, row.transaction_time); });
  then([&] { return stmt.bind_text(17, row.raw_json, false); });
  return r;
}

std::optional<std::string_view> view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

}  // namespace

// The texts are views, not copies: the account id, the order and raw_json must stay alive and
// unchanged until the row has been inserted.
OrderLogRow order_log_row(std::string_view account_id, const core::Order& order, std::string_view raw_json) {
  return OrderLogRow{
      .account_id = account_id,
      .order_id = view(order.orderId),
      .order_chain_id = view(order.orderChainId),
      .version = order.version,
      .instrument = view(order.instrument),
      .side = view(order.side),
      .order_type = view(order.type),
      .status = view(order.status),
      .final_status = order.finalStatus,
      .quantity = order.quantity,
      .limit_price = order.limitPrice,
      .average_price = order.averagePrice,
      .filled_quantity = order.filledQuantity,
      .tif = view(order.tif),  // never timeInForce: that one lives only in raw_json
      .issue_time = view(order.issueTime),
      .transaction_time = view(order.transactionTime),
      .raw_json = raw_json,
  };
}

runtime::Result<SqliteDb, std::string> open_order_log_for_writing(const std::filesystem::path& db_path) {
  // A bare file name has no parent, so there is no directory to create.
  if (db_path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(db_path.parent_path(), ec);
    if (ec) return runtime::unexpected(fmt::format("Failed to create DB directory: {}", ec.message()));
  }
  auto db = SqliteDb::open(db_path, SqliteOpenMode::read_write_create);
  if (!db) return runtime::unexpected(fmt::format("Failed to open orders DB: {}", db.error().message));
  // Set before the first statement, so that the setup below can already wait for a lock held by
  // another connection.
  if (auto r = db->set_busy_timeout(kOrderLogBusyTimeoutMs); !r) {
    return runtime::unexpected(fmt::format("Failed to open orders DB: {}", r.error().message));
  }
  // The answered journal mode is not checked: a file system without shared memory stays in its old mode,
  // and the log still works, only with readers and the writer taking turns.
  if (auto r = db->exec("PRAGMA journal_mode=WAL;"); !r) {
    return runtime::unexpected(fmt::format("Failed to set WAL mode: {}", r.error().message));
  }
  if (auto r = db->exec(std::string(kCreateOrdersTableSql)); !r) {
    return runtime::unexpected(fmt::format("Failed to create orders table: {}", r.error().message));
  }
  return std::move(*db);
}

SqliteResult<void> insert_order_row(SqliteStatement& insert, const OrderLogRow& row) {
  auto result = bind_row(insert, row);
  if (result) {
    // Stepped only when every bind succeeded, so a row with a failed bind is not written with a
    // value left over from the previous row.
    auto stepped = insert.step();
    if (!stepped) result = runtime::unexpected(std::move(stepped).error());
  }
  // Reset also on failure: a statement left mid-step would keep the write lock for the next batch.
  insert.reset();
  return result;
}

}  // namespace orvane::app
