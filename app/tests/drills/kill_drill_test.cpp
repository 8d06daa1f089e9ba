// kill -9 drills. The real program killed while a burst of fills streams in from the gateway: the order log
// still passes SQLite's integrity check and holds every order state committed before the kill, and the
// configuration file is whole. That one needs a display: the build runs it under xvfb-run, alone on the
// display, with ORVANE_KILL_DRILL set; elsewhere it is skipped. And a process killed while it saves the
// configuration over and over: the file is one whole save, never a mix or a cut.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/trading/sqlite_db.hpp"
#include "core/config/config_dir.hpp"
#include "core/config/orvane2_config.hpp"
#include "drills/paper_gateway.hpp"
#include "testkit/eventually.hpp"
#include "testkit/scoped_env.hpp"
#include "testkit/temp_dir.hpp"

extern char** environ;

namespace orvane::app::testing {
namespace {

using namespace std::chrono_literals;

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every row of the order log as "id order_id status filled", in the order written; nullopt when the file
// cannot be read (yet).
std::optional<std::vector<std::string>> logged_states(const std::filesystem::path& db_path, SqliteOpenMode mode) {
  if (!std::filesystem::exists(db_path)) return std::nullopt;
  auto db = SqliteDb::open(db_path, mode);
  if (!db) return std::nullopt;
  (void)db->set_busy_timeout(5000);
  auto stmt = db->prepare("SELECT id, order_id, status, filled_quantity FROM orders ORDER BY id");
  if (!stmt) return std::nullopt;
  std::vector<std::string> rows;
  for (;;) {
    auto step = stmt->step();
    if (!step) return std::nullopt;
    if (*step == SqliteStatement::Step::done) return rows;
    rows.push_back(std::string(stmt->column_text(0)) + " " + std::string(stmt->column_text(1)) + " " +
                   std::string(stmt->column_text(2)) + " " + std::string(stmt->column_text(3)));
  }
}

std::string integrity_of(const std::filesystem::path& db_path) {
  auto db = SqliteDb::open(db_path, SqliteOpenMode::read_write_create);
  if (!db) return "cannot open: " + db.error().message;
  auto stmt = db->prepare("PRAGMA integrity_check");
  if (!stmt) return "cannot check: " + stmt.error().message;
  std::string verdict;
  while (true) {
    auto step = stmt->step();
    if (!step) return "check failed: " + step.error().message;
    if (*step == SqliteStatement::Step::done) return verdict;
    verdict += std::string(stmt->column_text(0));
  }
}

// Orders 1, 2, ... each opened, then filled, then reported again with its fill, as long as the session
// lasts: a few hundred order states a second.
void stream_fills(testkit::tws::FakeTwsSession& s, const std::atomic<bool>& ended) {
  for (int id = 1000; !ended; ++id) {
    testkit::tws::OpenOrderFixture o;
    o.order_id = id;
    o.account = "DU111";
    o.action = "BUY";
    o.quantity = "10";
    o.order_type = "MKT";
    o.status = "Submitted";
    s.send(testkit::tws::open_order(o));
    s.send(testkit::tws::order_status(id, "Submitted", "0", "10"));
    s.send(testkit::tws::order_status(id, "Filled", "10", "0", "189.5"));
    std::this_thread::sleep_for(2ms);
  }
}

class KillDrillTest : public ::testing::Test {
 protected:
  static bool on_a_drill_display() {
    return std::getenv("ORVANE_KILL_DRILL") != nullptr && std::getenv("DISPLAY") != nullptr;
  }

  // The program with a home of its own in the temp folder; its output goes to a file beside it.
  pid_t start_app(const std::filesystem::path& root) {
    std::vector<std::string> env{"HOME=" + root.string(),
                                 "XDG_CONFIG_HOME=" + (root / "config").string(),
                                 "XDG_DATA_HOME=" + (root / "data").string(),
                                 "XDG_CACHE_HOME=" + (root / "cache").string(),
                                 "XDG_STATE_HOME=" + (root / "state").string(),
                                 "XDG_RUNTIME_DIR=" + (root / "runtime").string()};
    for (const char* keep : {"DISPLAY", "PATH", "XAUTHORITY", "LANG"}) {
      if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
    }
    std::filesystem::create_directories(root / "runtime");
    std::filesystem::permissions(root / "runtime", std::filesystem::perms::owner_all);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = ORVANE2_BINARY;
    char* argv[] = {program.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = (root / "orvane2.log").string();
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(spawned, 0) << "cannot start " << program;
    return spawned == 0 ? pid : -1;
  }
};

TEST_F(KillDrillTest, AKillDuringABurstOfFillsLeavesTheOrderLogAndTheConfigurationWhole) {
  if (!on_a_drill_display()) {
    GTEST_SKIP() << "runs the real program on a display: ctest runs it as app.drills_kill under xvfb-run";
  }
  testkit::TempDir root;
  auto gateway = paper_gateway(stream_fills);
  const auto config_dir = root.path() / "config" / "quillmark" / "orvane2" / "config";
  std::filesystem::create_directories(config_dir);
  const auto config_path = config_dir / "config.toml";
  {
    std::ofstream out(config_path, std::ios::binary);
    out << "theme = \"midnight\"\n\n[broker]\nbroker_type = \"ibkr\"\nbase_url = \"\"\ngateway_address = \""
        << gateway.address() << "\"\n\n[account]\nallow_live = false\n\n[ui]\nauto_connect_broker = true\n";
  }
  const auto db_path = config_dir / "orders.db";

  const pid_t app = start_app(root.path());
  ASSERT_GT(app, 0);
  // The page connects at start-up; the fills then keep the order logger writing.
  const bool burst_under_way = testkit::eventually(
      [&] {
        auto rows = logged_states(db_path, SqliteOpenMode::read_only);
        return rows && rows->size() >= 600;
      },
      60s);
  std::optional<std::vector<std::string>> committed;
  std::string config_before;
  if (burst_under_way) {
    committed = logged_states(db_path, SqliteOpenMode::read_only);
    config_before = file_text(config_path);
  }
  ::kill(app, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(app, &status, 0), app);
  ASSERT_TRUE(burst_under_way) << "no burst of fills reached the order log; the program said:\n"
                               << file_text(root.path() / "orvane2.log");
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the program ended before the kill";
  ASSERT_TRUE(committed);

  EXPECT_EQ(integrity_of(db_path), "ok");
  auto after = logged_states(db_path, SqliteOpenMode::read_write_create);
  ASSERT_TRUE(after);
  RecordProperty("states_read_before_kill", static_cast<int>(committed->size()));
  RecordProperty("states_after_kill", static_cast<int>(after->size()));
  ASSERT_GE(after->size(), committed->size());
  // Every state read back before the kill is there, unchanged and in its place.
  EXPECT_TRUE(std::equal(committed->begin(), committed->end(), after->begin()));

  const auto config_after = file_text(config_path);
  EXPECT_EQ(config_after, config_before);
  auto loaded = core::Orvane2Config::from_toml(config_after);
  ASSERT_TRUE(loaded) << config_after;
  EXPECT_EQ(loaded->broker.gateway_address, gateway.address());
}

// The configuration as the writer below saves it the n-th time: a depth, a theme and a gateway that change
// together, so that a file mixed from two saves reads as neither.
core::Orvane2Config nth_save(int n) {
  core::Orvane2Config config;
  config.l2.depth = 10 + static_cast<std::uint64_t>(n % 21);
  config.ui.theme = "theme-" + std::to_string(n);
  config.broker.gateway_address = "127.0.0.1:" + std::to_string(4000 + n % 21);
  return config;
}

TEST_F(KillDrillTest, AKillWhileTheConfigurationIsSavedLeavesOneWholeSave) {
  testkit::TempDir root;
  testkit::ScopedEnv env;
  (void)env.redirect_user_dirs(root.path());
  ASSERT_TRUE(nth_save(0).save());
  const auto path = *core::config_dir() / "config.toml";
  const auto first = file_text(path);

  // Forked before this test starts a thread of its own; the child only saves, then is killed.
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    for (int n = 1;; ++n) {
      if (!nth_save(n).save()) ::_exit(1);
    }
  }
  ASSERT_TRUE(testkit::eventually([&] { return file_text(path) != first; }));
  std::this_thread::sleep_for(50ms);  // a few hundred saves more, so that the kill meets one under way
  ::kill(writer, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed before the kill";

  const auto text = file_text(path);
  auto loaded = core::Orvane2Config::from_toml(text);
  ASSERT_TRUE(loaded) << loaded.error() << "\n" << text;
  ASSERT_TRUE(loaded->ui.theme && loaded->ui.theme->rfind("theme-", 0) == 0) << text;
  const int n = std::stoi(loaded->ui.theme->substr(6));
  EXPECT_EQ(*loaded, nth_save(n)) << text;
  // The next save after the kill still works and is read back whole.
  ASSERT_TRUE(nth_save(7).save());
  EXPECT_EQ(core::Orvane2Config::from_toml(file_text(path)).value(), nth_save(7));
}

}  // namespace
}  // namespace orvane::app::testing
