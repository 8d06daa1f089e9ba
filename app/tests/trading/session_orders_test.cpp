/*
 * Proves that read_session_orders lists the orders stored for the UTC day of a given time, and
 * that the get_session_orders command hands such a list, or the job's error, to its caller. The
 * fixture writes rows into a temporary database with plain SQL, and the reader then opens the same
 * file by its path. Rows therefore have to be put before the read. The command tests build on that
 * fixture and send their job through a real dispatcher and runtime.
 */
#include "app/trading/session_orders.hpp"

#include <date/date.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/commands/command_registrar.hpp"
#include "app/commands/dispatcher.hpp"
#include "core/state/record_json.hpp"
#include "order_log_fixture.hpp"
#include "runtime/runtime.hpp"
#include "support/command_call.hpp"
#include "testkit/scoped_env.hpp"

namespace orvane::app {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::order;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A text that does not fit the format fails the test but still yields a time, so the caller
// carries on.
std::chrono::system_clock::time_point utc(const std::string& text) {
  std::istringstream in(text);
  date::sys_seconds t;
  in >> date::parse("%F %T", t);
  EXPECT_FALSE(in.fail()) << text;
  return t;
}

class SessionOrdersTest : public ::testing::Test {
 protected:
  std::filesystem::path db_path() const { return dir_.path() / "orders.db"; }

  // A row as an earlier run (or another program) may have left it, at a chosen time.
  void put(const std::string& logged_at, const std::string& raw_json_sql) {
    // The second value is spliced in as an SQL expression, so a caller can store NULL, a number, a
    // blob or a CAST; text has to bring its own quotes. The order_id and version columns are left
    // out.
    testing::exec(db_, "INSERT INTO orders (logged_at, raw_json) VALUES ('" + logged_at + "', " + raw_json_sql + ")");
  }
  void put_order(const std::string& logged_at, const core::Order& o) {
    auto stmt = db_.prepare("INSERT INTO orders (logged_at, order_id, version, raw_json) VALUES (?1, ?2, ?3, ?4)");
    // A failed ASSERT leaves only this helper; the calling test goes on without the row.
    ASSERT_TRUE(stmt);
    const auto text = core::to_json_text(o);
    ASSERT_TRUE(stmt->bind_text(1, logged_at));
    // An order without an id is stored with an SQL NULL, not with an empty text.
    ASSERT_TRUE(o.orderId ? stmt->bind_text(2, *o.orderId) : stmt->bind_null(2));
    ASSERT_TRUE(stmt->bind_int64(3, o.version));
    ASSERT_TRUE(stmt->bind_text(4, text));
    ASSERT_TRUE(stmt->step());
  }

  // The order of these two counts: db_ is built from db_path(), which reads dir_, and it is
  // destroyed before the folder.
  TempDir dir_;
  SqliteDb db_ = testing::make_order_log(db_path());
};

// Shortens each order to "id/version", with "-" and -1 for missing values, so an order with
// neither reads "-/-1". A failed read is reported and gives an empty list, because there is no
// value to loop over.
std::vector<std::string> ids_of(const SessionOrders& orders) {
  EXPECT_TRUE(orders) << orders.error();
  std::vector<std::string> ids;
  if (!orders) return ids;
  for (const auto& o : *orders) ids.push_back(o.orderId.value_or("-") + "/" + std::to_string(o.version.value_or(-1)));
  return ids;
}

TEST_F(SessionOrdersTest, ListsTheUtcDaysVersionsNewestFirstAndSkipsUnreadableRows) {
  // The rows at 23:59:59 the day before and at 00:00:00 the day after lie one second outside the
  // day; the first A row and A/3 sit on its first and last second.
  put_order("2024-01-14 23:59:59", order("yesterday", 1));
  put_order("2024-01-15 00:00:00", order("A", 1));
  put_order("2024-01-15 14:00:00", order("A", 2));
  put_order("2024-01-15 14:00:00", order("B", 1));  // same second as A/2, written after it
  put_order("2024-01-15 23:59:59", order("A", 3));
  put_order("2024-01-16 00:00:00", order("tomorrow", 1));
  // Other forms of the same time are still placed by their time.
  put_order("2024-01-15T20:00:00", order("C", 1));
  // These rows all carry a time inside the day, so only their content can keep them out: values
  // that are not text, text that is not exactly one JSON object, a repeated key, a status of the
  // wrong type.
  for (const char* bad : {"NULL", "42", "4.5", "X'7B7D'", "'not json'", "'{\"orderId\":\"D\"} trailing'",
                          "'[1,2]'", "'{\"orderId\":\"E\",\"orderId\":\"E\"}'", "'{\"status\":5}'",
                          "CAST(X'7B226F726465724964223A2280FF227D' AS TEXT)"}) {
    put("2024-01-15 15:00:00", bad);
  }
  // An order with neither id nor version is still readable, so it must be listed, unlike the rows
  // just before it.
  put_order("2024-01-15 15:00:01", order(std::nullopt, std::nullopt));

  struct Case {
    const char* now;  // UTC
    const char* tz;   // the machine's zone, which must not matter
    std::vector<std::string> ids;
  };
  // Within the shared second 14:00:00 the later insert comes first, so B/1 stands before A/2. C/1
  // would lead the list if the stored texts were compared, since "T" sorts after a space; by time
  // it belongs below A/3.
  const std::vector<std::string> day_15{"A/3", "C/1", "-/-1", "B/1", "A/2", "A/1"};
  // The case at 00:00:00 expects the full day, so rows later than the given time are listed too.
  const std::vector<Case> cases{
      {"2024-01-15 23:59:59", "UTC", day_15},
      {"2024-01-16 00:00:01", "UTC", {"tomorrow/1"}},
      {"2024-01-15 00:00:00", "UTC", day_15},
      // 19:30 of January 15 in New York, yet January 16 in UTC.
      {"2024-01-16 00:30:00", "America/New_York", {"tomorrow/1"}},
      // 05:00 of January 16 in Tokyo, yet January 15 in UTC.
      {"2024-01-15 20:00:00", "Asia/Tokyo", day_15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.now) + " " + c.tz);
    testkit::ScopedEnv env;
    env.set("TZ", c.tz);
    // The C library keeps the zone it last read, so a changed TZ has to be announced.
    tzset();
    EXPECT_EQ(ids_of(read_session_orders(db_path(), utc(c.now))), c.ids);
  }
  // The last ScopedEnv has ended with the loop; this makes the C library read TZ again, so that
  // later tests do not run in Tokyo's zone.
  tzset();
}

TEST_F(SessionOrdersTest, ReadsNothingButTheFile) {
  struct Case {
    const char* name;
    // Receives a fresh folder, sets the scene in it and returns the path to read.
    std::function<std::filesystem::path(const std::filesystem::path&)> prepare;
    std::string error;  // how the error begins; empty: an empty list
  };
  // A missing file counts as a day without orders, whereas a file that lacks the table, or cannot
  // be opened as a database, is an error.
  const std::vector<Case> cases{
      {"no file", [](const auto& dir) { return dir / "missing" / "orders.db"; }, ""},
      {"no table",
       [](const auto& dir) {
         auto db = SqliteDb::open(dir / "empty.db", SqliteOpenMode::read_write_create);
         EXPECT_TRUE(db && db->exec("CREATE TABLE other (x)"));
         return dir / "empty.db";
       },
       "Query failed: no such table: orders"},
      {"a folder in the file's place",
       [](const auto& dir) {
         // Something does exist at this path, so it must not pass for the missing file above.
         std::filesystem::create_directories(dir / "orders.db");
         return dir / "orders.db";
       },
       "Failed to open orders DB: "},
      {"no rows today",
       [](const auto& dir) {
         // Only the file with its empty table is wanted here; the returned connection is dropped
         // at once.
         testing::make_order_log(dir / "quiet.db");
         return dir / "quiet.db";
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = c.prepare(dir.path());
    const auto read = read_session_orders(path, std::chrono::system_clock::now());
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error();
      EXPECT_THAT(*read, IsEmpty());
    } else {
      ASSERT_FALSE(read);
      EXPECT_THAT(read.error(), ::testing::StartsWith(c.error));
    }
  }
  // Reading creates nothing, not even the folder.
  TempDir dir;
  (void)read_session_orders(dir.path() / "missing" / "orders.db", std::chrono::system_clock::now());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
}

// The command as the front end calls it, through the dispatcher and the blocking pool.
class GetSessionOrdersTest : public SessionOrdersTest {
 protected:
  Answer call(std::function<SessionOrders()> job) {
    // Each call gets its own runtime and dispatcher. The dispatcher refers to the runtime, so the
    // runtime is declared first and destroyed last.
    runtime::Runtime rt;
    Dispatcher dispatcher(rt);
    auto registered = register_group(dispatcher, register_session_orders_command, std::move(job));
    EXPECT_TRUE(registered) << registered.error();
    // The command takes no arguments, and the extra one shows that it does not refuse them.
    return testing::call_command(dispatcher, "get_session_orders", nlohmann::json::object({{"unused", 1}}));
  }
};

TEST_F(GetSessionOrdersTest, AnswersTheValueFormWithKeysInAscendingOrder) {
  core::Order o = order("9", 2);
  o.legs = std::vector<core::OrderLeg>{{.instrument = "MSFT", .quantity = 5}};
  const auto now = std::chrono::system_clock::now();
  // Rounded down to whole seconds because %T would otherwise print the clock's fractions as well.
  put_order(date::format("%F %T", std::chrono::floor<std::chrono::seconds>(now)), o);

  const auto answer = call([this] { return read_session_orders(db_path(), std::chrono::system_clock::now()); });
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_TRUE(answer->is_array());
  ASSERT_EQ(answer->size(), 1u);
  const auto& value = (*answer)[0];
  // Compared as text, so that a different order of keys would show.
  EXPECT_EQ(value.dump(), nlohmann::ordered_json(core::to_json_value(o)).dump());
  std::vector<std::string> keys;
  for (const auto& [key, v] : value.items()) keys.push_back(key);
  EXPECT_EQ(keys.size(), 24u);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << value.dump();
  // The leg was given only an instrument and a quantity, so its first key being averagePrice shows
  // that unset fields are written and that nested objects are sorted too.
  EXPECT_EQ(value["legs"][0].begin().key(), "averagePrice");
}

TEST_F(GetSessionOrdersTest, PassesTheJobsErrorsOn) {
  // An error the job returns arrives word for word.
  const auto no_folder = call([] { return SessionOrders(runtime::unexpected(std::string("Could not determine DB path"))); });
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error(), "Could not determine DB path");

  // An exception thrown in the job must not escape the call; it becomes an error that has a prefix
  // and still carries the exception's text.
  const auto failed = call([]() -> SessionOrders { throw std::runtime_error("disk on fire"); });
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error(), ::testing::StartsWith("Task join error: "));
  EXPECT_THAT(failed.error(), ::testing::HasSubstr("disk on fire"));
}

}  // namespace
}  // namespace orvane::app
