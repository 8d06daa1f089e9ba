#pragma once
// Thin ownership of SQLite connections and statements. sqlite3.h stays out of this header: callers see
// only our error values, and the few open modes the order log needs.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace orvane::app {

struct SqliteError {
  int code = 0;         // SQLite's primary or extended result code
  std::string message;  // SQLite's own text for it
};

template <class T>
using SqliteResult = runtime::Result<T, SqliteError>;

enum class SqliteOpenMode {
  read_write_create,  // READWRITE | CREATE | URI | NOMUTEX
  read_only,          // READONLY | NOMUTEX; never creates the file
};

class SqliteStatement {
 public:
  SqliteStatement() = default;
  explicit SqliteStatement(sqlite3_stmt* stmt) noexcept : stmt_(stmt) {}

  // Parameters are numbered from 1 as in "?1". Text is copied by SQLite only when `copy` is set: without it
  // the bytes must stay alive until the statement is reset.
  SqliteResult<void> bind_null(int index);
  SqliteResult<void> bind_int64(int index, std::int64_t value);
  SqliteResult<void> bind_double(int index, double value);
  SqliteResult<void> bind_text(int index, std::string_view value, bool copy = true);
  // An absent value binds NULL.
  SqliteResult<void> bind_int64(int index, std::optional<std::int64_t> value);
  SqliteResult<void> bind_double(int index, std::optional<double> value);

  enum class Step { row, done };
  SqliteResult<Step> step();
  // Makes the statement ready for the next execution and forgets every bound value.
  void reset() noexcept;

  enum class ColumnType { integer, real, text, blob, null };
  ColumnType column_type(int column) const noexcept;
  // The column's bytes as SQLite stores them; valid until the next step or reset.
  std::string_view column_text(int column) const noexcept;
  std::int64_t column_int64(int column) const noexcept;

  explicit operator bool() const noexcept { return stmt_ != nullptr; }
  sqlite3_stmt* get() const noexcept { return stmt_.get(); }

 private:
  SqliteError error(int code) const;

  struct Finalize {
    void operator()(sqlite3_stmt* stmt) const noexcept;
  };
  std::unique_ptr<sqlite3_stmt, Finalize> stmt_;
};

class SqliteDb {
 public:
  static SqliteResult<SqliteDb> open(const std::filesystem::path& path, SqliteOpenMode mode);

  SqliteDb(SqliteDb&&) noexcept;
  SqliteDb& operator=(SqliteDb&&) noexcept;
  ~SqliteDb();

  SqliteResult<void> set_busy_timeout(int milliseconds);
  // Runs every statement of `sql` in turn; rows that they answer are ignored.
  SqliteResult<void> exec(const std::string& sql);
  SqliteResult<SqliteStatement> prepare(std::string_view sql);
  // A statement prepared at its first use and kept for every later one, keyed by its text. A failed
  // prepare caches nothing, so the next call tries again. The reference stays valid while this object does.
  SqliteResult<SqliteStatement*> prepare_cached(std::string_view sql);

  std::int64_t changes() const noexcept;
  sqlite3* get() const noexcept { return db_.get(); }

 private:
  SqliteDb() = default;
  SqliteError error(int code) const;

  struct Close {
    void operator()(sqlite3* db) const noexcept;
  };
  std::unique_ptr<sqlite3, Close> db_;
  // After the connection, so that its statements are finalized before the connection closes.
  std::map<std::string, SqliteStatement, std::less<>> cache_;
};

}  // namespace orvane::app
