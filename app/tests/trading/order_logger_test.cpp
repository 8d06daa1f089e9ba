/*
 * Runs the order logger against real SQLite files in temporary folders and checks what ends up in
 * the table, in the log lines and in the results of read_session_orders. Batches go through a
 * sender to a logger that writes them on a thread of its own, so rows are normally read only after
 * a stop, a drain or the loss of the last sender has been waited for. The running count and the
 * drain name no logger and cover the whole process, which is why tests compare the count with an
 * earlier one. The last two tests read while writes go on and after a killed process.
 */
#include "app/trading/order_logger.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/trading/session_orders.hpp"
#include "core/state/record_json.hpp"
#include "order_log_fixture.hpp"
#include "testkit/eventually.hpp"

namespace orvane::app {
namespace {

using namespace std::chrono_literals;
using testing::Lines;
using testing::TempDir;
using testing::order;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class OrderLoggerTest : public ::testing::Test {
 protected:
  // Below a folder that does not exist yet: the logger must make it.
  std::filesystem::path db_path() const { return dir_.path() / "config" / "orders.db"; }

  // ASSERT_TRUE needs a void function, so a failed start is recorded with EXPECT_TRUE here.
  OrderLogSender start() {
    auto sender = start_order_logger(db_path(), lines_.sink());
    EXPECT_TRUE(sender) << sender.error();
    return std::move(*sender);
  }

  // Stops the logger and waits for its thread to end.
  void stop_and_wait(OrderLogSender& sender) {
    stop_order_logger(sender);
    sender = OrderLogSender();
    // An ASSERT that fails here returns from this helper only; the calling test goes on to its
    // next line.
    ASSERT_TRUE(testkit::eventually([&] { return lines_.count_starting("[order-logger] shutting down") == 1; }));
    // The shutdown line is written before the running count drops, so seeing the line does not yet
    // prove that the logger has ended. The drain covers that last stretch.
    ASSERT_TRUE(drain_order_loggers(10s));
  }

  TempDir dir_;
  Lines lines_;
};

// One batch holds a fully filled order, a final one without tif and one with neither id nor
// version, so values, NULLs and the batch-wide account are checked together.
TEST_F(OrderLoggerTest, WritesEveryColumnOfABatchAndReadsItBack) {
  core::Order full;
  full.account = "ORDER-OWN-ACCOUNT";
  full.orderId = "101";
  full.orderCode = "code-1";
  full.version = 3;
  full.type = "LIMIT";
  full.instrument = "AAPL";
  full.status = "WORKING";
  full.finalStatus = false;
  full.side = "BUY";
  full.tif = "DAY";
  full.legs = std::vector<core::OrderLeg>{{.instrument = "AAPL", .positionEffect = "OPENING", .price = 189.5}};
  full.issueTime = "2024-01-15T14:30:00.123Z";
  full.transactionTime = "2024-01-15T14:30:01.000Z";
  full.orderChainId = "chain-101";
  full.quantity = -100;
  full.limitPrice = 189.5;
  full.averagePrice = 189.25;
  full.filledQuantity = 40;
  full.remainingQuantity = 60;
  full.timeInForce = "GTC";

  core::Order final_one = order("102", 1);
  final_one.finalStatus = true;
  final_one.timeInForce = "DAY";  // no tif: the column stays NULL
  const core::Order bare = order(std::nullopt, std::nullopt);

  auto sender = start();
  log_orders(sender, "ACC-1", {full, final_one, bare});
  stop_and_wait(sender);

  const auto rows = testing::read_rows(db_path());
  ASSERT_EQ(rows.size(), 3u);
  const auto& r = rows[0];
  // The account comes from the argument of log_orders; the order's own account differs on purpose,
  // so a mix-up would show.
  EXPECT_EQ(r["account_id"], "ACC-1");
  EXPECT_EQ(r["order_id"], "101");
  EXPECT_EQ(r["order_chain_id"], "chain-101");
  EXPECT_EQ(r["version"], "3");
  EXPECT_EQ(r["instrument"], "AAPL");
  EXPECT_EQ(r["side"], "BUY");
  EXPECT_EQ(r["order_type"], "LIMIT");
  EXPECT_EQ(r["status"], "WORKING");
  EXPECT_EQ(r["final_status"], "0");
  // Rows are read as text. A quantity is stored as a floating-point number, so -100 comes back as
  // "-100.0", while the integer version comes back as "3".
  EXPECT_EQ(r["quantity"], "-100.0");
  EXPECT_EQ(r["limit_price"], "189.5");
  EXPECT_EQ(r["average_price"], "189.25");
  EXPECT_EQ(r["filled_quantity"], "40.0");
  // The order carries tif DAY and timeInForce GTC, so DAY here proves which of the two fields
  // feeds the column.
  EXPECT_EQ(r["tif"], "DAY");
  EXPECT_EQ(r["issue_time"], "2024-01-15T14:30:00.123Z");
  EXPECT_EQ(r["transaction_time"], "2024-01-15T14:30:01.000Z");
  // Fields without a column checked here, such as the legs and the order code, are kept through
  // this text.
  EXPECT_EQ(r["raw_json"], core::to_json_text(full));
  EXPECT_TRUE(std::regex_match(*r["logged_at"], std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << *r["logged_at"];

  EXPECT_EQ(rows[1]["final_status"], "1");
  EXPECT_EQ(rows[1]["tif"], std::nullopt);
  // An absent flag stays NULL and is not turned into 0, which would claim that the order is known
  // not to be final.
  EXPECT_EQ(rows[2]["final_status"], std::nullopt);
  for (const char* column : {"order_id", "version", "instrument", "quantity", "issue_time"}) {
    EXPECT_EQ(rows[2][column], std::nullopt) << column;
  }
  EXPECT_EQ(rows[2]["account_id"], "ACC-1");

  // The stored text reads back as the very orders that were logged, newest write first.
  auto read = read_session_orders(db_path(), std::chrono::system_clock::now());
  ASSERT_TRUE(read) << read.error();
  EXPECT_THAT(*read, ElementsAre(bare, final_one, full));
  EXPECT_THAT(lines_.all(), ElementsAre("[order-logger] started, db=" + db_path().string(),
                                        "[order-logger] shutting down"));
}

// Order id and version together form the key. A write with a known key replaces the stored row if
// the state differs and is skipped if it is the same; with either part missing, each write adds a
// row.
TEST_F(OrderLoggerTest, OneRowPerOrderIdAndVersionUnlessEitherIsMissing) {
  struct Case {
    const char* name;
    std::vector<core::Order> writes;  // one batch each
    std::vector<std::string> rows;    // order_id/version of the rows left, in id order
    std::size_t rows_written;         // the id of the last row written
  };
  const auto filled = [](core::Order o) {
    o.status = "FILLED";
    return o;
  };
  // The last id tells a skipped write from a replacement. For 7/1, then 7/1 filled, then 7/1 as at
  // first, each write differs from the row stored at that moment, so one row is left with id 3.
  // Three equal writes also leave one row, but with id 1.
  const std::vector<Case> cases{
      {"same version in another state keeps the second write", {order("7", 1), filled(order("7", 1))}, {"7/1"}, 2},
      {"a new version adds a row", {order("7", 1), order("7", 2)}, {"7/1", "7/2"}, 2},
      // A server that pushes the whole list with every change repeats every state it has sent before.
      {"the same state again writes nothing", {order("7", 1), order("7", 1), order("7", 1)}, {"7/1"}, 1},
      {"a state seen before comes back after another", {order("7", 1), filled(order("7", 1)), order("7", 1)},
       {"7/1"}, 3},
      {"an older version written later still adds", {order("7", 2), order("7", 1), order("7", 2)}, {"7/2", "7/1"},
       2},
      {"no order id never replaces", {order(std::nullopt, 1), order(std::nullopt, 1)}, {"-/1", "-/1"}, 2},
      {"no version never replaces", {order("7", std::nullopt), order("7", std::nullopt)}, {"7/-", "7/-"}, 2},
  };
  // Each case gets its own folder and logger, so its row ids start at 1 again.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir.path() / "orders.db";
    Lines lines;
    auto sender = start_order_logger(path, lines.sink());
    ASSERT_TRUE(sender) << sender.error();
    for (const auto& o : c.writes) log_orders(*sender, "ACC", {o});
    stop_order_logger(*sender);
    *sender = OrderLogSender();
    ASSERT_TRUE(drain_order_loggers(10s));
    ASSERT_TRUE(testkit::eventually([&] { return lines.count_starting("[order-logger] shutting down") == 1; }));

    std::vector<std::string> got;
    long long last_id = 0;
    for (const auto& row : testing::read_rows(path)) {
      // A dash stands for NULL, so a row without an order id reads "-/1".
      got.push_back(row["order_id"].value_or("-") + "/" + row["version"].value_or("-"));
      last_id = std::stoll(*row["id"]);
    }
    EXPECT_EQ(got, c.rows);
    // A replacement is a new write: the surviving row carries the id of the last write.
    EXPECT_EQ(last_id, static_cast<long long>(c.rows_written));
  }
}

// The row before the refused one stays, the one after it is never written, and the next batch is
// handled as usual: of 1, boom, 3 and then 4, rows 1 and 4 remain.
TEST_F(OrderLoggerTest, AFailedInsertDropsOnlyTheRestOfItsBatch) {
  {
    // The inner scope closes this connection before the logger opens the same file.
    auto db = testing::make_order_log(db_path());
    // RAISE(ABORT) undoes the refused insert, and its message becomes the SQLite error text that
    // the log line must repeat.
    testing::exec(db,
                  "CREATE TRIGGER refuse BEFORE INSERT ON orders WHEN NEW.order_id = 'boom' "
                  "BEGIN SELECT RAISE(ABORT, 'refused by trigger'); END;");
  }
  auto sender = start();
  log_orders(sender, "ACC", {order("1", 1), order("boom", 1), order("3", 1)});
  log_orders(sender, "ACC", {order("4", 1)});
  stop_and_wait(sender);

  std::vector<std::string> ids;
  for (const auto& row : testing::read_rows(db_path())) ids.push_back(*row["order_id"]);
  EXPECT_THAT(ids, ElementsAre("1", "4"));
  EXPECT_THAT(lines_.all(), ElementsAre(HasSubstr("started"), "[order-logger] insert error: refused by trigger",
                                        "[order-logger] shutting down"));
}

// Starting succeeds on a table with the wrong columns, since the mismatch only shows at the
// insert. Each batch then logs an error of its own and the logger keeps running.
TEST_F(OrderLoggerTest, AnIncompatibleTableIsKeptAndEveryBatchFailsAlone) {
  {
    // The comma expression creates the parent folder first and then yields the path, because
    // SQLite creates a missing file but not a missing folder.
    auto db = SqliteDb::open((std::filesystem::create_directories(db_path().parent_path()), db_path()),
                             SqliteOpenMode::read_write_create);
    ASSERT_TRUE(db);
    testing::exec(*db, "CREATE TABLE orders (id INTEGER PRIMARY KEY, something TEXT)");
  }
  auto sender = start();
  log_orders(sender, "ACC", {order("1", 1)});
  log_orders(sender, "ACC", {order("2", 1)});
  stop_and_wait(sender);
  EXPECT_EQ(lines_.count_starting("[order-logger] insert error: "), 2u);
  // Index 0 is the start line, so index 1 is the first insert error; it names a column the table
  // lacks.
  EXPECT_THAT(lines_.all().at(1), HasSubstr("account_id"));
}

TEST_F(OrderLoggerTest, StopWritesEverythingQueuedBeforeItAndRefusesLaterSends) {
  auto sender = start();
  constexpr int kBatches = 200;
  log_orders(sender, "ACC", {});  // nothing to send
  for (int i = 0; i < kBatches; ++i) log_orders(sender, "ACC", {order(std::to_string(i), 1)});
  stop_order_logger(sender);
  ASSERT_TRUE(testkit::eventually([&] { return lines_.count_starting("[order-logger] shutting down") == 1; }));
  // The sender is still held here, so the refusal comes from the stopped logger and not from an
  // empty handle.
  EXPECT_FALSE(sender.send(OrderLogBatch{"ACC", {order("late", 1)}}));
  sender = OrderLogSender();
  ASSERT_TRUE(drain_order_loggers(10s));

  const auto rows = testing::read_rows(db_path());
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(kBatches));
  EXPECT_EQ(rows.back()["order_id"], std::to_string(kBatches - 1));
  // Only the start and shutdown lines are there: neither the empty batch nor the refused send logs
  // anything.
  EXPECT_EQ(lines_.all().size(), 2u);
}

// No stop is sent here. The logger ends by itself once no sender is left, after writing what was
// queued.
TEST_F(OrderLoggerTest, TheLastSenderGoneEndsTheLoggerAfterItsQueue) {
  const auto before = running_order_logger_count();
  auto sender = start();
  EXPECT_EQ(running_order_logger_count(), before + 1);
  {
    // Destroying this copy must not end the logger while the other sender lives; order 2, sent
    // afterwards, shows that it did not.
    OrderLogSender copy = sender;
    log_orders(copy, "ACC", {order("1", 1)});
  }
  log_orders(sender, "ACC", {order("2", 1)});
  sender = OrderLogSender();
  ASSERT_TRUE(testkit::eventually([&] { return running_order_logger_count() == before; }));
  EXPECT_EQ(testing::read_rows(db_path()).size(), 2u);
  EXPECT_EQ(lines_.count_starting("[order-logger] shutting down"), 1u);
}

TEST_F(OrderLoggerTest, DrainWaitsForTheQueueOfARunningLogger) {
  auto sender = start();
  constexpr int kBatches = 300;
  // Order x gets a new version in each batch, so it adds a row each time instead of replacing one:
  // 300 batches of two make 600 rows.
  for (int i = 0; i < kBatches; ++i) log_orders(sender, "ACC", {order(std::to_string(i), 1), order("x", i)});
  // No stop: the exit path ends the process with the logger still running.
  ASSERT_TRUE(drain_order_loggers(30s));
  EXPECT_EQ(testing::read_rows(db_path()).size(), static_cast<std::size_t>(2 * kBatches));
  // A drain empties the queue but leaves the logger running, so it still has to be stopped below.
  EXPECT_EQ(lines_.count_starting("[order-logger] shutting down"), 0u);
  stop_and_wait(sender);
}

// Each case breaks a later step of the setup: creating the folder, opening the file, switching to
// WAL. The error must be both returned and logged, and no logger may stay counted as running.
TEST(OrderLoggerSetup, AFailedSetupIsWrittenAndReturned) {
  struct Case {
    const char* name;
    std::function<std::filesystem::path(const std::filesystem::path&)> prepare;  // returns the db path
    const char* error_start;
  };
  const std::vector<Case> cases{
      {"the folder is a file",
       [](const std::filesystem::path& dir) {
         std::ofstream(dir / "config") << "not a folder";
         return dir / "config" / "orders.db";
       },
       "Failed to create DB directory: "},
      {"the file is a folder",
       [](const std::filesystem::path& dir) {
         std::filesystem::create_directories(dir / "orders.db");
         return dir / "orders.db";
       },
       "Failed to open orders DB: "},
      {"the file is no database",
       [](const std::filesystem::path& dir) {
         // SQLite does not read the header when it opens a file, so this content is only rejected
         // by the first statement, the one that sets WAL mode.
         std::ofstream(dir / "orders.db") << std::string(4096, 'x');
         return dir / "orders.db";
       },
       "Failed to set WAL mode: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Lines lines;
    const auto before = running_order_logger_count();
    auto sender = start_order_logger(c.prepare(dir.path()), lines.sink());
    ASSERT_FALSE(sender);
    EXPECT_THAT(sender.error(), ::testing::StartsWith(c.error_start));
    EXPECT_THAT(lines.all(), ElementsAre("[order-logger] thread error: " + sender.error()));
    EXPECT_EQ(running_order_logger_count(), before);
  }
}

TEST_F(OrderLoggerTest, AReaderSeesAGrowingPrefixWhileTheLoggerWrites) {
  auto sender = start();
  constexpr std::size_t kOrders = 300;
  std::atomic<bool> reader_failed{false};
  std::atomic<std::size_t> max_seen{0};
  std::thread reader([&] {
    std::size_t last = 0;
    // The loop ends only when all 300 orders have been seen, so the rows must become visible
    // without a stop or a drain.
    while (last < kOrders) {
      auto read = read_session_orders(db_path(), std::chrono::system_clock::now());
      // Every order has its own id, so rows are only added; a shorter list than the last one would
      // mean that a read lost committed rows. Returning here lets the join below finish.
      if (!read || read->size() < last) {
        reader_failed = true;
        return;
      }
      last = read->size();
      max_seen = last;
    }
  });
  for (std::size_t i = 0; i < kOrders; ++i) log_orders(sender, "ACC", {order(std::to_string(i), 1)});
  reader.join();
  EXPECT_FALSE(reader_failed);
  EXPECT_EQ(max_seen.load(), kOrders);
  stop_and_wait(sender);
}

// The process dies without a word (kill -9) after N rows were committed: those rows are all there and the
// file reads cleanly.
TEST_F(OrderLoggerTest, RowsCommittedBeforeAKillSurviveIt) {
  constexpr int kCommitted = 25;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // A fork copies only the calling thread, so the child starts its own logger after it.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // A failed assertion below must not leave the child logging forever.
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  } reaper{child};
  if (child == 0) {
    ::close(ready[0]);
    auto sender = start_order_logger(db_path(), [](std::string_view) {});
    // _exit skips destructors and the test framework's own exit work, which belong to the parent.
    // The codes 2, 3 and 4 tell which step failed.
    if (!sender) ::_exit(2);
    for (int i = 0; i < kCommitted; ++i) log_orders(*sender, "ACC", {order("c" + std::to_string(i), 1)});
    // The byte is sent only after this drain, so when the parent reads it, all 25 rows are
    // committed.
    if (!drain_order_loggers(30s)) ::_exit(3);
    const char byte = 'r';
    if (::write(ready[1], &byte, 1) != 1) ::_exit(4);
    // Keeps the logger busy so that the kill lands in the middle of writes.
    for (int i = 0;; ++i) log_orders(*sender, "ACC", {order("after" + std::to_string(i), 1)});
  }
  ::close(ready[1]);
  char byte = 0;
  // The parent has closed its own write end, so if the child exits early the read returns 0
  // instead of blocking forever.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the child logger did not start";
  ::close(ready[0]);
  std::this_thread::sleep_for(20ms);  // let some later writes be under way
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The child has been waited for, so its pid may be reused; zero keeps the Reaper from signalling
  // another process.
  reaper.pid = 0;
  // Confirms that the child died from the signal and did not exit by itself beforehand.
  ASSERT_TRUE(WIFSIGNALED(status));

  auto read = read_session_orders(db_path(), std::chrono::system_clock::now());
  ASSERT_TRUE(read) << read.error();
  // How many later rows were committed before the kill varies from run to run, so only the 25
  // promised ids are looked up.
  std::set<std::string> ids;
  for (const auto& o : *read) ids.insert(o.orderId.value_or(""));
  for (int i = 0; i < kCommitted; ++i) EXPECT_TRUE(ids.count("c" + std::to_string(i))) << i;

  auto db = SqliteDb::open(db_path(), SqliteOpenMode::read_only);
  ASSERT_TRUE(db);
  auto check = db->prepare("PRAGMA integrity_check");
  ASSERT_TRUE(check);
  ASSERT_TRUE(check->step());
  EXPECT_EQ(check->column_text(0), "ok");
}

}  // namespace
}  // namespace orvane::app
