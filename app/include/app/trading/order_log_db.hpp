#pragma once
// The order-log database "orders.db": its table, the one insert, and the setup of a writing connection.
// The file format is shared with earlier runs and with the session-orders reader: the statement texts
// below are the format and must not drift.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/trading/sqlite_db.hpp"
#include "core/state/records.hpp"
#include "runtime/result.hpp"

namespace orvane::app {

inline constexpr std::string_view kOrderLogFileName = "orders.db";
inline constexpr int kOrderLogBusyTimeoutMs = 5000;

inline constexpr std::string_view kCreateOrdersTableSql = R"(CREATE TABLE IF NOT EXISTS orders (
            id               INTEGER PRIMARY KEY AUTOINCREMENT,
            logged_at        TEXT NOT NULL DEFAULT (datetime('now')),
            account_id       TEXT,
            order_id         TEXT,
            order_chain_id   TEXT,
            version          INTEGER,
            instrument       TEXT,
            side             TEXT,
            order_type       TEXT,
            status           TEXT,
            final_status     INTEGER,
            quantity         REAL,
            limit_price      REAL,
            average_price    REAL,
            filled_quantity  REAL,
            tif              TEXT,
            issue_time       TEXT,
            transaction_time TEXT,
            raw_json         TEXT,
            UNIQUE(order_id, version)
        );)";

inline constexpr std::string_view kInsertOrderSql = R"(INSERT OR REPLACE INTO orders (
            account_id, order_id, order_chain_id, version,
            instrument, side, order_type, status, final_status,
            quantity, limit_price, average_price, filled_quantity,
            tif, issue_time, transaction_time, raw_json
        ) VALUES (
            ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17
        ))";

// The seventeen values of one insert, in parameter order; absent values are bound as NULL. The texts are
// views into the order and its JSON text, which the caller keeps alive until insert_order_row returns.
struct OrderLogRow {
  std::string_view account_id;
  std::optional<std::string_view> order_id;
  std::optional<std::string_view> order_chain_id;
  std::optional<std::int64_t> version;
  std::optional<std::string_view> instrument;
  std::optional<std::string_view> side;
  std::optional<std::string_view> order_type;
  std::optional<std::string_view> status;
  std::optional<bool> final_status;
  std::optional<double> quantity;
  std::optional<double> limit_price;
  std::optional<double> average_price;
  std::optional<double> filled_quantity;
  std::optional<std::string_view> tif;
  std::optional<std::string_view> issue_time;
  std::optional<std::string_view> transaction_time;
  std::string_view raw_json;
};

// The row of one order: the batch's account id (not the order's own `account`), the order's columns, and
// `raw_json`, the order's text form, which alone keeps the fields that have no column.
OrderLogRow order_log_row(std::string_view account_id, const core::Order& order, std::string_view raw_json);

// Setup of the writer's connection, each failure already worded as the order logger reports it
// ("Failed to create DB directory: …", "Failed to open orders DB: …", "Failed to set WAL mode: …",
// "Failed to create orders table: …").
runtime::Result<SqliteDb, std::string> open_order_log_for_writing(const std::filesystem::path& db_path);

// Binds one row to the cached insert and runs it; the row commits by itself.
SqliteResult<void> insert_order_row(SqliteStatement& insert, const OrderLogRow& row);

}  // namespace orvane::app
