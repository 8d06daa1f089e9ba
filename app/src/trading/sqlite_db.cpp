/*
 * Owns SQLite connections and statements, and turns result codes into errors that carry the code
 * and a message. SqliteDb opens the connection and prepares statements, which go to the caller or
 * into a cache keyed by their SQL; a statement is bound, stepped, read by column, and reset before
 * it is bound again. Connections are opened without SQLite's mutex, so one connection and its
 * statements must not be used by two threads at once.
 */
#include "app/trading/sqlite_db.hpp"

#include <sqlite3.h>

#include <utility>

namespace orvane::app {

namespace {

SqliteError error_of(sqlite3* db, int code) {
  // The connection's message belongs to its last failed call; without a connection only the code is left.
  const char* text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  return SqliteError{code, text != nullptr ? text : sqlite3_errstr(code)};
}

SqliteResult<void> checked(sqlite3_stmt* stmt, int code) {
  if (code == SQLITE_OK) return {};
  return runtime::unexpected(error_of(sqlite3_db_handle(stmt), code));
}

}  // namespace

void SqliteStatement::Finalize::operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }

SqliteError SqliteStatement::error(int code) const { return error_of(sqlite3_db_handle(stmt_.get()), code); }

SqliteResult<void> SqliteStatement::bind_null(int index) {
  return checked(stmt_.get(), sqlite3_bind_null(stmt_.get(), index));
}

SqliteResult<void> SqliteStatement::bind_int64(int index, std::int64_t value) {
  return checked(stmt_.get(), sqlite3_bind_int64(stmt_.get(), index, value));
}

SqliteResult<void> SqliteStatement::bind_double(int index, double value) {
  return checked(stmt_.get(), sqlite3_bind_double(stmt_.get(), index, value));
}

// Without copy SQLite keeps the caller's pointer, so the bytes must stay in place until the
// parameter is bound again or cleared, or the statement is gone. A view with null data is bound as
// NULL, not as empty text.
SqliteResult<void> SqliteStatement::bind_text(int index, std::string_view value, bool copy) {
  return checked(stmt_.get(), sqlite3_bind_text64(stmt_.get(), index, value.data(), value.size(),
                                                  copy ? SQLITE_TRANSIENT : SQLITE_STATIC, SQLITE_UTF8));
}

SqliteResult<void> SqliteStatement::bind_int64(int index, std::optional<std::int64_t> value) {
  if (!value) return bind_null(index);
  return bind_int64(index, *value);
}

SqliteResult<void> SqliteStatement::bind_double(int index, std::optional<double> value) {
  if (!value) return bind_null(index);
  return bind_double(index, *value);
}

SqliteResult<SqliteStatement::Step> SqliteStatement::step() {
  const int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return Step::row;
  if (rc == SQLITE_DONE) return Step::done;
  return runtime::unexpected(error(rc));
}

// SQLite refuses to bind a statement that was stepped and not reset. Reset alone keeps the old
// values; clearing them makes a parameter left unbound in the next run NULL.
void SqliteStatement::reset() noexcept {
  sqlite3_reset(stmt_.get());
  sqlite3_clear_bindings(stmt_.get());
}

SqliteStatement::ColumnType SqliteStatement::column_type(int column) const noexcept {
  switch (sqlite3_column_type(stmt_.get(), column)) {
    case SQLITE_INTEGER: return ColumnType::integer;
    case SQLITE_FLOAT: return ColumnType::real;
    case SQLITE_TEXT: return ColumnType::text;
    case SQLITE_BLOB: return ColumnType::blob;
    default: return ColumnType::null;
  }
}

std::string_view SqliteStatement::column_text(int column) const noexcept {
  // The text is fetched before its length, since fetching may convert the value: the integer 1234
  // becomes 4 bytes. The view lasts until the next step or reset. NULL gives an empty view, so
  // only column_type tells it from empty text.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), column));
  if (text == nullptr) return {};
  return {text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_.get(), column))};
}

std::int64_t SqliteStatement::column_int64(int column) const noexcept {
  return sqlite3_column_int64(stmt_.get(), column);
}

// With statements still open, this leaves the connection alive until the last one is finalized,
// where sqlite3_close would refuse.
void SqliteDb::Close::operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }

SqliteDb::SqliteDb(SqliteDb&&) noexcept = default;

SqliteDb& SqliteDb::operator=(SqliteDb&& other) noexcept {
  if (this != &other) {
    // The old cached statements are finalized before the connection they belong to is replaced.
    cache_.clear();
    db_ = std::move(other.db_);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

SqliteDb::~SqliteDb() { cache_.clear(); }

SqliteError SqliteDb::error(int code) const { return error_of(db_.get(), code); }

SqliteResult<SqliteDb> SqliteDb::open(const std::filesystem::path& path, SqliteOpenMode mode) {
  const int flags = mode == SqliteOpenMode::read_only
                        ? SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX
                        : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  SqliteDb db;
  // Even a failed open hands back a connection (for its message) that must be closed.
  db.db_.reset(raw);
  if (rc != SQLITE_OK) return runtime::unexpected(db.error(rc));
  // Later errors carry extended codes, such as 517 for a kind of SQLITE_BUSY; its low byte, 517 &
  // 0xFF, is the primary code 5.
  sqlite3_extended_result_codes(raw, 1);
  return db;
}

SqliteResult<void> SqliteDb::set_busy_timeout(int milliseconds) {
  const int rc = sqlite3_busy_timeout(db_.get(), milliseconds);
  if (rc != SQLITE_OK) return runtime::unexpected(error(rc));
  return {};
}

SqliteResult<void> SqliteDb::exec(const std::string& sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  // The message is SQLite's memory, so it is copied into the error before it is freed.
  SqliteError err{rc, message != nullptr ? message : sqlite3_errstr(rc)};
  sqlite3_free(message);
  return runtime::unexpected(std::move(err));
}

SqliteResult<SqliteStatement> SqliteDb::prepare(std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  // The length is passed, so the SQL need not end in a null. Only its first statement is compiled.
  const int rc = sqlite3_prepare_v3(db_.get(), sql.data(), static_cast<int>(sql.size()),
                                    SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(raw);
    return runtime::unexpected(error(rc));
  }
  return SqliteStatement(raw);
}

SqliteResult<SqliteStatement*> SqliteDb::prepare_cached(std::string_view sql) {
  // The cache keeps ownership of the statement, and a hit comes back as its last user left it, so
  // it must be reset before new values are bound.
  if (auto it = cache_.find(sql); it != cache_.end()) return &it->second;
  auto stmt = prepare(sql);
  if (!stmt) return runtime::unexpected(std::move(stmt).error());
  auto [it, inserted] = cache_.emplace(std::string(sql), std::move(*stmt));
  return &it->second;
}

std::int64_t SqliteDb::changes() const noexcept { return sqlite3_changes64(db_.get()); }

}  // namespace orvane::app
