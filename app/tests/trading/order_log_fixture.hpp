/*
 * Gives the order-log tests a folder that is removed with its object, a thread-safe collector for
 * log lines, and a reader that turns the orders table into text rows. A test writes its log below
 * TempDir::path(), by the logger or by hand with make_order_log and exec, and then compares what
 * read_rows returns. The list in column_names ties the reader together: it sets both the order of
 * the SELECT and the index by which a Row finds a value.
 */
#pragma once
// What the order-log tests share: a throwaway folder, orders to log, and a plain look at the table's rows.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/trading/order_log_db.hpp"
#include "app/trading/sqlite_db.hpp"
#include "core/state/records.hpp"

namespace orvane::app::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvane-orderlog-XXXXXX").string();
    // mkdtemp replaces the six X's inside the string itself, so pattern holds the real folder name
    // afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code form does not throw on a failed delete, which matters in a destructor; the
    // error is dropped.
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would delete the folder while the original still uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The logger's lines, collected from its thread.
class Lines {
 public:
  // The returned function keeps a pointer to this object, so the Lines must outlive whatever calls
  // it. Each line is copied, as the view need not stay valid after the call.
  auto sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    };
  }
  // Returns a copy made under the lock, so a test can go through it while more lines arrive.
  std::vector<std::string> all() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::size_t count_starting(std::string_view prefix) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& l : lines_) n += l.starts_with(prefix) ? 1 : 0;
    return n;
  }

 private:
  // Mutable so that the const readers can lock it too.
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

inline core::Order order(std::optional<std::string> id, std::optional<std::int64_t> version) {
  core::Order o;
  o.orderId = std::move(id);
  o.version = version;
  return o;
}

// Every column of one row as SQLite turns it into text; NULL stays absent.
struct Row {
  // In the order of column_names, one entry for each name.
  std::vector<std::optional<std::string>> columns;
  std::optional<std::string> operator[](std::string_view name) const;
};

inline const std::vector<std::string>& column_names() {
  static const std::vector<std::string> names{
      "id",         "logged_at",   "account_id",    "order_id",        "order_chain_id", "version",
      "instrument", "side",        "order_type",    "status",          "final_status",   "quantity",
      "limit_price", "average_price", "filled_quantity", "tif",         "issue_time",     "transaction_time",
      "raw_json"};
  return names;
}

inline std::optional<std::string> Row::operator[](std::string_view name) const {
  const auto& names = column_names();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return columns.at(i);
  }
  // A misspelt name fails the test; without this its nullopt would pass for a NULL column.
  ADD_FAILURE() << "no column " << name;
  return std::nullopt;
}

// The rows in the order they were written.
inline std::vector<Row> read_rows(const std::filesystem::path& db_path) {
  auto db = SqliteDb::open(db_path, SqliteOpenMode::read_only);
  EXPECT_TRUE(db) << db.error().message;
  if (!db) return {};
  std::string sql = "SELECT ";
  // "SELECT " is 7 characters long, so the first name gets no comma and each later one does.
  for (const auto& n : column_names()) sql += (sql.size() > 7 ? ", " : "") + n;
  sql += " FROM orders ORDER BY id";
  auto stmt = db->prepare(sql);
  EXPECT_TRUE(stmt) << stmt.error().message;
  if (!stmt) return {};
  std::vector<Row> rows;
  for (;;) {
    auto step = stmt->step();
    EXPECT_TRUE(step) << step.error().message;
    // A failed step ends the loop as well, and the rows read so far are returned.
    if (!step || *step == SqliteStatement::Step::done) break;
    Row row;
    for (std::size_t i = 0; i < column_names().size(); ++i) {
      const int c = static_cast<int>(i);
      // The type is asked before the text, because in SQLite reading a value as text may convert
      // it.
      if (stmt->column_type(c) == SqliteStatement::ColumnType::null) {
        row.columns.emplace_back(std::nullopt);
      } else {
        // Copied at once, since SQLite's text does not outlast the next step.
        row.columns.emplace_back(std::string(stmt->column_text(c)));
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// A log made by hand, for rows the logger would never write.
inline SqliteDb make_order_log(const std::filesystem::path& db_path) {
  auto db = open_order_log_for_writing(db_path);
  EXPECT_TRUE(db) << db.error();
  return std::move(*db);
}

inline void exec(SqliteDb& db, const std::string& sql) {
  auto r = db.exec(sql);
  // ASSERT_TRUE returns from exec only, so the calling test carries on after a failed statement,
  // marked as failed.
  ASSERT_TRUE(r) << sql << ": " << r.error().message;
}

}  // namespace orvane::app::testing
