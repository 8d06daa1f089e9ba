// Order states written per second: through the order logger (copy onto the channel, text form, cached
// insert, one commit per row) against a bare prepared insert of the same rows with the same connection
// settings (write-ahead journal, 5 s busy timeout, SQLite's default synchronous mode, one commit per row).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/trading/order_log_db.hpp"
#include "app/trading/order_logger.hpp"
#include "core/state/record_json.hpp"

namespace {

using namespace orvane;

constexpr int kOrdersPerRound = 1000;
// Must divide kOrdersPerRound evenly: 1000 / 10 gives 100 batches, and the item count reported per
// round is kOrdersPerRound, whatever the batches really hold.
constexpr int kOrdersPerBatch = 10;

// Owns a fresh directory for one benchmark run. Declared first in each benchmark, so it is
// destroyed last, after the locals that use the database.
class BenchDir {
 public:
  BenchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvane-bench-orderlog-XXXXXX").string();
    // mkdtemp replaces the six X's in place, so the path is taken from the buffer only after the
    // call.
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~BenchDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor. The
    // whole directory goes, including the journal files SQLite puts beside the database.
    std::filesystem::remove_all(path_, ec);
  }
  std::filesystem::path db() const { return path_ / "orders.db"; }

 private:
  std::filesystem::path path_;
};

// A working limit order as the broker streams it; `version` keeps every row new, as a stream of states is.
core::Order sample_order(std::int64_t version) {
  core::Order o;
  o.account = "ACC-1";
  // Ids recur while versions do not: versions 1 and 98 both give "order-1", so a round of 1,000
  // spreads over 97 ids with 10 or 11 states each.
  o.orderId = "order-" + std::to_string(version % 97);
  o.orderCode = "code";
  o.version = version;
  o.type = "LIMIT";
  o.instrument = "AAPL";
  o.status = "WORKING";
  o.finalStatus = false;
  o.side = "BUY";
  o.tif = "DAY";
  o.legs = std::vector<core::OrderLeg>{{.instrument = "AAPL", .positionEffect = "OPENING", .price = 189.5,
                                        .legRatio = 1, .quantity = 100, .filledQuantity = 40,
                                        .remainingQuantity = 60, .averagePrice = 189.25}};
  o.issueTime = "2024-01-15T14:30:00.123Z";
  o.transactionTime = "2024-01-15T14:30:01.000Z";
  o.orderChainId = "chain-1";
  o.quantity = 100;
  o.limitPrice = 189.5;
  o.averagePrice = 189.25;
  o.filledQuantity = 40;
  o.remainingQuantity = 60;
  o.timeInForce = "DAY";
  return o;
}

void BM_OrderLogger(benchmark::State& state) {
  BenchDir dir;
  auto sender = app::start_order_logger(dir.db(), [](std::string_view) {});
  if (!sender) {
    state.SkipWithError(sender.error().c_str());
    return;
  }
  // Runs on across rounds, since they share one database: the second round starts at version 1001.
  std::int64_t version = 0;
  std::vector<std::vector<core::Order>> batches(kOrdersPerRound / kOrdersPerBatch,
                                                std::vector<core::Order>(kOrdersPerBatch));
  for (auto _ : state) {
    // Built while the logger is idle (the previous round was drained), so no writing goes untimed.
    state.PauseTiming();
    for (auto& batch : batches) {
      for (auto& o : batch) o = sample_order(++version);
    }
    state.ResumeTiming();
    for (const auto& batch : batches) app::log_orders(*sender, "ACC-1", batch);
    // A round counts once everything sent is in the file.
    if (!app::drain_order_loggers(std::chrono::minutes(5))) state.SkipWithError("drain timed out");
  }
  state.SetItemsProcessed(state.iterations() * kOrdersPerRound);
  // The logger is stopped, its sender dropped and the rest drained while the directory still
  // exists; `dir` removes it on return.
  app::stop_order_logger(*sender);
  *sender = app::OrderLogSender();
  (void)app::drain_order_loggers(std::chrono::minutes(1));
}
// Wall time, because the benchmark thread mostly waits in the drain and its CPU time would miss
// the writing.
BENCHMARK(BM_OrderLogger)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// An order with its JSON made ahead of the timed part, so the bare insert does not pay for the
// text form. It also owns the bytes that the statement points to.
struct RawRow {
  core::Order order;
  std::string json;
};

// SQLITE_STATIC means SQLite keeps the pointer without copying, so `v` must outlive the step that
// reads it. An absent value becomes NULL, an empty string stays empty text.
void bind_text(sqlite3_stmt* stmt, int i, const std::optional<std::string>& v) {
  if (v) {
    sqlite3_bind_text(stmt, i, v->data(), static_cast<int>(v->size()), SQLITE_STATIC);
  } else {
    sqlite3_bind_null(stmt, i);
  }
}

void bind_real(sqlite3_stmt* stmt, int i, const std::optional<double>& v) {
  if (v) {
    sqlite3_bind_double(stmt, i, *v);
  } else {
    sqlite3_bind_null(stmt, i);
  }
}

void BM_RawPreparedInsert(benchmark::State& state) {
  BenchDir dir;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(dir.db().c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    state.SkipWithError("open failed");
    // A failed open can still hand back a handle, which has to be closed too.
    sqlite3_close_v2(db);
    return;
  }
  sqlite3_busy_timeout(db, app::kOrderLogBusyTimeoutMs);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr);
  // sqlite3_exec needs a terminated C string, hence the std::string copy. The table must exist
  // before the insert is prepared, as preparing resolves its name and columns.
  sqlite3_exec(db, std::string(app::kCreateOrdersTableSql).c_str(), nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  const auto sql = app::kInsertOrderSql;
  sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &insert, nullptr);

  std::int64_t version = 0;
  std::vector<RawRow> rows(kOrdersPerRound);
  for (auto _ : state) {
    state.PauseTiming();
    for (auto& r : rows) {
      r.order = sample_order(++version);
      r.json = core::to_json_text(r.order);
    }
    state.ResumeTiming();
    for (const auto& r : rows) {
      const auto& o = r.order;
      sqlite3_bind_text(insert, 1, "ACC-1", 5, SQLITE_STATIC);
      bind_text(insert, 2, o.orderId);
      bind_text(insert, 3, o.orderChainId);
      // Dereferenced unchecked, as is finalStatus below: sample_order sets both.
      sqlite3_bind_int64(insert, 4, *o.version);
      bind_text(insert, 5, o.instrument);
      bind_text(insert, 6, o.side);
      bind_text(insert, 7, o.type);
      bind_text(insert, 8, o.status);
      sqlite3_bind_int64(insert, 9, *o.finalStatus ? 1 : 0);
      bind_real(insert, 10, o.quantity);
      bind_real(insert, 11, o.limitPrice);
      bind_real(insert, 12, o.averagePrice);
      bind_real(insert, 13, o.filledQuantity);
      bind_text(insert, 14, o.tif);
      bind_text(insert, 15, o.issueTime);
      bind_text(insert, 16, o.transactionTime);
      sqlite3_bind_text(insert, 17, r.json.data(), static_cast<int>(r.json.size()), SQLITE_STATIC);
      // No transaction is opened around the loop, so each step commits by itself: 1,000 commits a
      // round.
      if (sqlite3_step(insert) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(db));
      // A stepped statement refuses new bindings until it is reset. The reset keeps the old
      // values, but the next row binds all 17 again.
      sqlite3_reset(insert);
    }
  }
  state.SetItemsProcessed(state.iterations() * kOrdersPerRound);
  sqlite3_finalize(insert);
  sqlite3_close_v2(db);
}
BENCHMARK(BM_RawPreparedInsert)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace
