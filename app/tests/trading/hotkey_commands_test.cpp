/*
 * Runs two commands by name through the desk fixture and checks what each answers and leaves
 * behind. The hotkey test reads the list before and after replacing it in the shared config, so
 * the answer must follow the live state. The logging test points descriptor 2 at a temporary file,
 * sends messages, restores the descriptor, and only then compares the file's bytes.
 */
#include "app/trading/hotkey_commands.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "core/state/debug_log.hpp"
#include "desk_fixture.hpp"
#include "testkit/temp_dir.hpp"

namespace orvane::app {
namespace {

using testing::DeskTest;

// Standard error goes to a file while it lives.
class StderrCapture {
 public:
  explicit StderrCapture(const std::filesystem::path& file) {
    fd_ = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Must come before the dup2: afterwards descriptor 2 is already the file, and the destructor
    // would have nothing to restore.
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fd_, STDERR_FILENO);
  }
  ~StderrCapture() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(fd_);
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
};

std::string read_all(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

class HotkeyCommandsTest : public DeskTest {};

TEST_F(HotkeyCommandsTest, GetHotkeysAnswersTheConfiguredListInOrder) {
  auto defaults = call("get_hotkeys");
  ASSERT_TRUE(defaults) << defaults.error();
  EXPECT_EQ(*defaults, core::hotkeys_to_json(core::default_hotkeys()));
  EXPECT_EQ(defaults->size(), 6u);

  // The infinite quantity must come out as null, just like an absent one, since JSON has no
  // infinity. Comparing the dumped text also pins the member order.
  state_->config.try_lock().value()->hotkeys = {
      {"Shift+!", "buy", 1.0, 0.05},
      {"Alt+1", "close", std::nullopt, std::nullopt},
      {"Alt+2", "sell", std::numeric_limits<double>::infinity(), 0.25},
  };
  auto answer = call("get_hotkeys");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->dump(),
            R"([{"key":"Shift+!","action":"buy","quantity":1.0,"price_offset":0.05},)"
            R"({"key":"Alt+1","action":"close","quantity":null,"price_offset":null},)"
            R"({"key":"Alt+2","action":"sell","quantity":null,"price_offset":0.25}])");
}

TEST_F(HotkeyCommandsTest, DiagLogWritesOneEscapedLineToStandardErrorOnly) {
  testkit::TempDir dir;
  const auto captured = dir.path() / "stderr.txt";
  const auto debug_file = dir.path() / "debug.log";
  const auto previous_path = core::debug_log_path();
  const bool previous_enabled = core::debug_log_enabled();
  // The debug log is switched on so that finding nothing in it at the end means something.
  core::init_debug_log(debug_file, true);
  {
    StderrCapture capture(captured);
    for (const char* msg : {"layout restored", "", "first\nINFO orvane2: forged\r\nthird", "tab\there \\ back"}) {
      auto answer = call("diag_log", {{"msg", msg}});
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(*answer, nullptr);
    }
    // A non-string or absent msg must fail and print nothing: the expected text below holds only
    // the four accepted messages.
    EXPECT_FALSE(call("diag_log", {{"msg", 5}}));
    EXPECT_FALSE(call("diag_log"));
  }
  core::init_debug_log(previous_path.value_or(""), previous_enabled);

  EXPECT_EQ(read_all(captured),
            "[JS] layout restored\n"
            "[JS] \n"
            "[JS] first\\nINFO orvane2: forged\\r\\nthird\n"
            "[JS] tab\\there \\\\ back\n");
  // Passes if the file was never created or was created empty.
  EXPECT_FALSE(std::filesystem::exists(debug_file) && !read_all(debug_file).empty());
}

}  // namespace
}  // namespace orvane::app
