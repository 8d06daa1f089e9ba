/*
 * Runs the process-wide debug log against real files, a captured standard error and real threads.
 * init_debug_log picks the file and sets the switch; debug_log then writes while the switch is on,
 * and debug_log_line writes whatever the switch says, to the file and to standard error alike.
 * Path and switch are shared by the whole process, so the DebugLog fixture saves and restores
 * them, and the time zone and ORVANE_DEBUG tests put back the environment they change.
 */
#include "core/state/debug_log.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

namespace orvane::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// A file that cannot be opened reads as an empty string, so a missing log fails the text checks
// instead of throwing.
std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The debug log is process-wide: each test points it at a folder of its own and puts the old state back.
class DebugLog : public testing::Test {
 protected:
  void SetUp() override {
    saved_path_ = debug_log_path();
    saved_enabled_ = debug_log_enabled();
    // The process id and the test's name keep parallel runs and neighbouring tests out of each
    // other's folders.
    dir_ = fs::temp_directory_path() / ("orvane-debug-log-" + std::to_string(::getpid()) + "-" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override {
    // The log is pointed away from dir_ before the folder is deleted, so a later line does not go
    // to a path inside it.
    init_debug_log(saved_path_.value_or(fs::path()), saved_enabled_);
    fs::remove_all(dir_);
  }
  fs::path dir_;

 private:
  std::optional<fs::path> saved_path_;
  bool saved_enabled_ = false;
};

// TZ=UTC for the duration, so local time is predictable.
class UtcClock {
 public:
  UtcClock() {
    // The value is copied because the pointer from getenv may go stale once setenv runs.
    if (const char* tz = std::getenv("TZ")) old_ = tz;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  ~UtcClock() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was not set at all, which the destructor must restore with unsetenv rather than
  // with an empty value.
  std::optional<std::string> old_;
};

TEST(DebugLine, IsTheLocalTimeToTheMillisecondThenTheMessage) {
  UtcClock utc;
  const auto at = sys_days{2026y / March / 2} + 14h + 3min + 9s + 5ms;
  const struct {
    const char* message;
    const char* line;
  } cases[] = {
      {"x", "[2026-03-02 14:03:09.005] x\n"},
      {"", "[2026-03-02 14:03:09.005] \n"},
      {"two\nlines", "[2026-03-02 14:03:09.005] two\nlines\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_debug_line(at, c.message), c.line);
  // This moment is 1 ms before the epoch, a count of -1. Rounding towards zero would give second 0
  // and a negative millisecond part; the line must show 23:59:59.999 of the day before.
  EXPECT_EQ(format_debug_line(sys_days{1969y / December / 31} + 23h + 59min + 59s + 999ms, "old"),
            "[1969-12-31 23:59:59.999] old\n");
}

TEST_F(DebugLog, InitCreatesTheFoldersAndLinesAppendToTheFile) {
  const fs::path file = dir_ / "a" / "b" / "debug.log";
  // The folders are made even though the switch is off, because debug_log_line can still write
  // then.
  init_debug_log(file, false);
  EXPECT_TRUE(fs::is_directory(file.parent_path()));
  EXPECT_FALSE(fs::exists(file));  // the first line creates it

  testing::internal::CaptureStderr();
  debug_log("gated while off");
  debug_log_line("always one");
  init_debug_log(file, true);
  debug_log("gated while on");
  const std::string err = testing::internal::GetCapturedStderr();

  const std::string text = read_file(file);
  EXPECT_EQ(text.find("gated while off"), std::string::npos);
  EXPECT_NE(text.find("] always one\n"), std::string::npos);
  EXPECT_NE(text.find("] gated while on\n"), std::string::npos);
  // The texts match byte for byte, so both outputs carry the same timestamps too.
  EXPECT_EQ(err, text);  // standard error got the same lines
}

TEST_F(DebugLog, ANewPathTakesTheNextLinesAndTheOldFileKeepsItsOwn) {
  init_debug_log(dir_ / "old.log", true);
  testing::internal::CaptureStderr();
  debug_log("first");
  // Passing the current switch value changes the path alone.
  init_debug_log(dir_ / "new.log", debug_log_enabled());
  debug_log("second");
  (void)testing::internal::GetCapturedStderr();
  EXPECT_NE(read_file(dir_ / "old.log").find("first"), std::string::npos);
  EXPECT_EQ(read_file(dir_ / "old.log").find("second"), std::string::npos);
  EXPECT_NE(read_file(dir_ / "new.log").find("second"), std::string::npos);
  EXPECT_EQ(debug_log_path(), dir_ / "new.log");
}

TEST_F(DebugLog, FileErrorsAreSwallowed) {
  fs::create_directories(dir_);
  const fs::path cases[] = {
      fs::path(),                        // empty: nothing is created
      dir_,                              // a folder, not a file
      "/proc/orvane-cannot-write/x.log",  // a parent that cannot be created
  };
  for (const auto& path : cases) {
    init_debug_log(path, true);
    testing::internal::CaptureStderr();
    debug_log("still reaches standard error");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("still reaches standard error"), std::string::npos);
  }
}

TEST_F(DebugLog, ToggleInvertsAtomicallyAndAnswersTheOldValue) {
  init_debug_log(dir_ / "t.log", false);
  EXPECT_FALSE(toggle_debug_log_enabled());
  EXPECT_TRUE(debug_log_enabled());
  EXPECT_TRUE(toggle_debug_log_enabled());
  EXPECT_FALSE(debug_log_enabled());

  // An even number of concurrent toggles leaves the switch as it was, and every toggle saw its own old value.
  std::atomic<int> saw_on{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) saw_on += toggle_debug_log_enabled() ? 1 : 0;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(debug_log_enabled());
  // 4 threads times 10000 make 40000 toggles. Starting from off, the old values alternate off, on,
  // off, on, so exactly half of them, 20000, are on. A lost update would upset this count.
  EXPECT_EQ(saw_on.load(), 20000);
}

TEST_F(DebugLog, ConcurrentWritersNeverSplitALine) {
  init_debug_log(dir_ / "c.log", true);
  testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) debug_log("writer " + std::to_string(t) + " line " + std::to_string(i));
    });
  }
  for (auto& t : threads) t.join();
  (void)testing::internal::GetCapturedStderr();
  std::istringstream lines(read_file(dir_ / "c.log"));
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    // The stamp fills 23 characters between the brackets, so '[' is at 0, ']' at 24 and a space at
    // 25. A size above 26 means some message text follows.
    EXPECT_EQ(line.size() > 26 && line[0] == '[' && line[24] == ']', true) << line;
    EXPECT_NE(line.find("] writer "), std::string::npos) << line;
  }
  // 4 writers times 200 lines.
  EXPECT_EQ(count, 800);
}

TEST(DebugEnv, IsPresentWithAValidUtf8Value) {
  std::optional<std::string> old;
  if (const char* v = std::getenv("ORVANE_DEBUG")) old = v;
  const struct {
    const char* value;  // nullptr: unset
    bool enabled;
  } cases[] = {{"1", true}, {"", true}, {"yes please", true}, {"\xFF", false}, {nullptr, false}};
  for (const auto& c : cases) {
    if (c.value) {
      ::setenv("ORVANE_DEBUG", c.value, 1);
    } else {
      ::unsetenv("ORVANE_DEBUG");
    }
    EXPECT_EQ(debug_env_enabled(), c.enabled) << (c.value ? c.value : "(unset)");
  }
  if (old) {
    ::setenv("ORVANE_DEBUG", old->c_str(), 1);
  } else {
    ::unsetenv("ORVANE_DEBUG");
  }
}

// A closed standard error (the reading end of its pipe gone) must not end the process through SIGPIPE.
TEST(DebugLogDeathTest, SurvivesAClosedStandardError) {
  // A fresh process, so the writer's own one-time SIGPIPE set-up is what is tested.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child restores the default SIGPIPE action, which ends a process, and closes the reading
  // end before it writes. Exit code 0 is therefore reached only if both writers return. A pipe
  // that could not be made exits with 2, so it cannot pass for success.
  EXPECT_EXIT(
      {
        ::signal(SIGPIPE, SIG_DFL);
        int fds[2];
        if (::pipe(fds) != 0) std::_Exit(2);
        ::close(fds[0]);
        ::dup2(fds[1], STDERR_FILENO);
        debug_log_line("into a pipe nobody reads");
        write_stderr_line("[state] and a plain line");
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orvane::core
