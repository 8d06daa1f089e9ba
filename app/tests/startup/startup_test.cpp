// Runs the built program. The child gets a fresh home and no display, so it never opens a window: after the
// start-up line the desktop fails to start and the process ends with the fatal status.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "app/startup/cli.hpp"
#include "app/startup/startup.hpp"
#include "core/state/debug_log.hpp"
#include "support/child_process.hpp"
#include "testkit/scoped_env.hpp"

namespace orvane::app {
namespace {

namespace fs = std::filesystem;
using testing::run_child;

// Gives each test a home folder named after the process id and the test, so tests running side by
// side do not share files.
class Orvane2Binary : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() / ("orvane2-startup-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id may have left, so the check for a
    // missing configuration folder starts from an empty home.
    fs::remove_all(home_);
    fs::create_directories(home_);
  }
  void TearDown() override { fs::remove_all(home_); }

  // run_child passes on nothing but the entries it is given, so a NO_COLOR, ORVANE_DEBUG or
  // display variable set in the tester's own shell does not reach the program.
  std::vector<std::string> base_env() const {
    const std::string home = home_.string();
    return {"HOME=" + home,
            "XDG_CONFIG_HOME=" + home + "/config",
            "XDG_DATA_HOME=" + home + "/data",
            "XDG_CACHE_HOME=" + home + "/cache",
            "XDG_RUNTIME_DIR=" + home,
            "PATH=/usr/bin:/bin"};
  }
  testing::ChildResult run(const std::vector<std::string>& args, std::vector<std::string> extra_env = {}) const {
    auto env = base_env();
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    return run_child(ORVANE2_BINARY, args, env, home_.string());
  }

  fs::path home_;
};

// The version and the "-dirty" ending are spelled out, so a build with another version or a plain
// build id does not match. The pattern knows no colour codes; coloured output must be stripped
// first.
const std::regex kStartLine(R"(^\S+ .*INFO.* orvane2: Starting orvane2 v0\.1\.1377 \([0-9a-f]{8}-dirty\)\n)");

TEST_F(Orvane2Binary, HelpExitsZeroWithTheAboutText) {
  for (const std::string flag : {"-h", "--help"}) {
    SCOPED_TRACE(flag);
    const auto r = run({flag});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_NE(r.out.find("Orvane 2 \u2014 Combined Trading + L2"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("-d,--debug"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Enable debug logging to stderr"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Starting orvane2"), std::string::npos) << "help went on into start-up";
    EXPECT_EQ(r.err, "");
  }
}

// Status 2 tells a refused command line from status 101, which a run that reached the desktop
// gives. A valid switch does not rescue a bad one: "-d --nope" is refused too.
TEST_F(Orvane2Binary, BadCommandLineExitsTwoBeforeAnythingStarts) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--bogus"}, {"--foo"}, {"-x"}, {"positional"}, {"--version"}, {"-d", "--nope"}}) {
    SCOPED_TRACE(args.back());
    const auto r = run(args);
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.out, "") << "a bad command line reached start-up";
    EXPECT_NE(r.err.find("Usage: orvane2"), std::string::npos) << r.err;
    // No configuration folder was created or read into existence.
    EXPECT_FALSE(fs::exists(home_ / "config" / "orvane2"));
  }
}

TEST_F(Orvane2Binary, StartupLineAndColourFollowNoColor) {
  struct Row {
    const char* what;
    std::vector<std::string> env;
    bool colour;
  };
  // Colour goes off only for the two readable, non-empty values. An empty NO_COLOR and one that is
  // not UTF-8 behave like an unset one.
  const std::vector<Row> rows = {
      {"NO_COLOR unset", {}, true},
      {"NO_COLOR empty", {"NO_COLOR="}, true},
      {"NO_COLOR=1", {"NO_COLOR=1"}, false},
      {"NO_COLOR=x", {"NO_COLOR=x"}, false},
      {"NO_COLOR not UTF-8", {"NO_COLOR=\xff\xfe"}, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const auto r = run({}, row.env);
    // Stops the test here, since after a timeout the exit status is just the initial -1 and the
    // output may be cut short.
    ASSERT_FALSE(r.timed_out) << "the program did not end without a display";
    EXPECT_EQ(r.exit_status, 101) << r.err;
    EXPECT_EQ(r.out.find('\x1b') != std::string::npos, row.colour) << r.out;
    // Removes sequences such as ESC[32m, so one pattern serves the coloured and the plain rows.
    std::string plain = std::regex_replace(r.out, std::regex("\x1b\\[[0-9;]*m"), "");
    EXPECT_TRUE(std::regex_search(plain, kStartLine)) << plain;
  }
}

TEST_F(Orvane2Binary, DebugSwitchIsAcceptedInBothForms) {
  for (const std::string flag : {"-d", "--debug"}) {
    SCOPED_TRACE(flag);
    // NO_COLOR=1 lets the raw output match without stripping. Only acceptance of the switch is
    // checked here; its effect on ORVANE_DEBUG is checked in-process below.
    const auto r = run({flag}, {"NO_COLOR=1", "ORVANE_DEBUG=0"});
    EXPECT_EQ(r.exit_status, 101) << r.err;
    EXPECT_TRUE(std::regex_search(r.out, kStartLine)) << r.out;
  }
}

// Start-up's own step, in this process: what ORVANE_DEBUG holds afterwards and whether the debug log then
// starts enabled (start-up passes debug_env_enabled() to init_debug_log).
TEST(DebugSwitch, SetsOrvaneDebugToOneAndTheDebugLogStartsEnabled) {
  struct Row {
    const char* what;
    bool debug;
    std::optional<std::string> before;
    std::optional<std::string> after;
    bool log_enabled;
  };
  // The presence of the variable decides, not its value: "0" and the empty string both enable the
  // log, and only the row without the variable leaves it off. The switch overwrites whatever was
  // there with "1".
  const std::vector<Row> rows = {
      {"-d over ORVANE_DEBUG=0", true, "0", "1", true},
      {"-d without ORVANE_DEBUG", true, std::nullopt, "1", true},
      {"-d over a value that is not UTF-8", true, "\xff", "1", true},
      {"no switch keeps 0", false, "0", "0", true},
      {"no switch keeps an empty value", false, "", "", true},
      {"no switch and no variable", false, std::nullopt, std::nullopt, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    testkit::ScopedEnv env;
    if (row.before) {
      env.set("ORVANE_DEBUG", *row.before);
    } else {
      // Needed because the test process may itself have been started with ORVANE_DEBUG set.
      env.unset("ORVANE_DEBUG");
    }
    apply_debug_switch(Args{.debug = row.debug});
    const char* value = std::getenv("ORVANE_DEBUG");
    // A null pointer becomes nullopt, which keeps an absent variable apart from an empty one.
    EXPECT_EQ(value ? std::optional<std::string>(value) : std::nullopt, row.after);
    EXPECT_EQ(core::debug_env_enabled(), row.log_enabled);
  }
}

TEST(CommandLine, ParsesTheDebugSwitch) {
  struct Row {
    std::vector<const char*> argv;
    bool ok;
    bool debug;
    int status;
  };
  // Help also counts as "not ok", since the program must end, but with status 0. It wins over a
  // later unknown option, as "-h --bogus" shows. The debug switch takes no value, so in "--debug
  // value" the second word is a stray argument and gives 2.
  const std::vector<Row> rows = {
      {{"orvane2"}, true, false, 0},
      {{"orvane2", "-d"}, true, true, 0},
      {{"orvane2", "--debug"}, true, true, 0},
      {{"/opt/orvane2/bin/orvane2", "--debug"}, true, true, 0},
      {{"orvane2", "--help"}, false, false, 0},
      {{"orvane2", "-h", "--bogus"}, false, false, 0},
      {{"orvane2", "--bogus"}, false, false, 2},
      {{"orvane2", "extra"}, false, false, 2},
      {{"orvane2", "--debug", "value"}, false, false, 2},
  };
  for (const auto& row : rows) {
    std::string trace;
    for (const char* a : row.argv) trace += std::string(a) + " ";
    SCOPED_TRACE(trace);
    std::ostringstream out;
    std::ostringstream err;
    auto parsed = parse_command_line(static_cast<int>(row.argv.size()), row.argv.data(), out, err);
    ASSERT_EQ(parsed.has_value(), row.ok);
    if (row.ok) {
      EXPECT_EQ(parsed->debug, row.debug);
      EXPECT_EQ(out.str() + err.str(), "");
    } else {
      EXPECT_EQ(parsed.error(), row.status);
      // Help text belongs on the output stream and a complaint on the error stream, so the status
      // picks which one must hold text.
      EXPECT_FALSE((row.status == 0 ? out : err).str().empty());
    }
  }
}

}  // namespace
}  // namespace orvane::app
