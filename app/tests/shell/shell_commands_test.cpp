/*
 * Flips the debug switch twice through the dispatcher and checks the answer, the process-wide
 * switch and the lines in the log file. Since the log belongs to the whole process, the test reads
 * its path back instead of relying on the one it asked for.
 */
#include "app/shell/shell_commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/commands/command_registrar.hpp"
#include "core/state/debug_log.hpp"

namespace orvane::app {
namespace {

namespace fs = std::filesystem;

// Calls an inline command and insists that it answered before invoke returned.
Answer call_inline(Dispatcher& dispatcher, const std::string& command, nlohmann::json args = nlohmann::json::object()) {
  // A list rather than a single slot, so that a second answer fails the size check as well.
  std::vector<Answer> got;
  dispatcher.invoke(command, std::move(args), "main", [&](Answer a) { got.push_back(std::move(a)); });
  EXPECT_EQ(got.size(), 1u) << command << " did not answer inline";
  return got.empty() ? Answer(runtime::unexpected(std::string("no answer"))) : got.front();
}

TEST(ToggleDebug, FlipsTheSwitchReportsTheFileAndWritesOneLineEach) {
  // The process id keeps test processes running at the same time out of each other's log.
  const fs::path log = fs::temp_directory_path() / ("orvane2-toggle-" + std::to_string(::getpid()) + ".log");
  fs::remove(log);
  // Later initialisations keep the first path; this process may have named one already.
  core::init_debug_log(log, false);
  const auto path = core::debug_log_path();
  ASSERT_TRUE(path.has_value());

  Dispatcher dispatcher;
  ASSERT_TRUE(register_group(dispatcher, register_shell_commands).has_value());

  const auto first = call_inline(dispatcher, "toggle_debug");
  ASSERT_TRUE(first.has_value()) << first.error();
  // ordered_json keeps "enabled" ahead of "log_file", as the text comparison needs.
  EXPECT_EQ(first.value().dump(), nlohmann::ordered_json({{"enabled", true}, {"log_file", path->string()}}).dump());
  EXPECT_TRUE(core::debug_log_enabled());

  // Arguments the command does not know are ignored.
  const auto second = call_inline(dispatcher, "toggle_debug", {{"unrelated", 1}});
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(second.value()["enabled"], false);
  EXPECT_FALSE(core::debug_log_enabled());

  // Both lines reach the file, the second although the switch is now off.
  std::ifstream in(*path);
  std::stringstream text;
  text << in.rdbuf();
  // Searching from the end finds the newest lines, as the file may already hold older ones when
  // its path was named earlier in the process.
  const auto enabled_at = text.str().rfind("[debug] Debug logging ENABLED by user");
  const auto disabled_at = text.str().rfind("[debug] Debug logging DISABLED by user");
  ASSERT_NE(enabled_at, std::string::npos) << text.str();
  ASSERT_NE(disabled_at, std::string::npos) << text.str();
  EXPECT_LT(enabled_at, disabled_at);
  fs::remove(log);
}

}  // namespace
}  // namespace orvane::app
