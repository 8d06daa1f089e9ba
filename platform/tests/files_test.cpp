#include "platform/files.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "testkit/temp_dir.hpp"

namespace orvane::platform {
namespace {

namespace fs = std::filesystem;

// A process id that was just in use and is now free: a child that has ended and been reaped.
pid_t ended_process() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

TEST(ReplaceFile, RemovesOnlyOurOwnStaleTemporariesOfTheTarget) {
  testkit::TempDir dir("orvane-files");
  const fs::path target = dir / "config.toml";
  ASSERT_TRUE(replace_file(target, "old"));
  const std::string dead = std::to_string(ended_process());
  const std::string alive = std::to_string(::getppid());
  const std::string ours = std::to_string(::getpid());

  struct Row {
    std::string name;
    bool removed;
  };
  const Row rows[] = {
      {".config.toml.tmp-" + dead + "-0", true},  // a crashed save of this target
      {".config.toml.tmp-" + dead + "-17", true},
      {".config.toml.tmp-" + alive + "-0", false},  // a save still running in another process
      {".config.toml.tmp-" + ours + "-99", false},  // one of ours, perhaps another thread's
      {".other.toml.tmp-" + dead + "-0", false},    // another target's
      {".config.toml.tmp-" + dead, false},          // not our naming
      {".config.toml.tmp-" + dead + "-0x", false},
      {".config.toml.tmp--0", false},
      {"config.toml.tmp-" + dead + "-0", false},
      {".config.toml.bak", false},
  };
  for (const Row& row : rows) dir.write(row.name, "left");
  const fs::path folder = dir / (".config.toml.tmp-" + dead + "-1");
  fs::create_directory(folder);
  const fs::path link = dir / (".config.toml.tmp-" + dead + "-2");
  fs::create_symlink(dir / "config.toml", link);

  ASSERT_TRUE(replace_file(target, "new"));

  for (const Row& row : rows) EXPECT_EQ(!fs::exists(dir / row.name), row.removed) << row.name;
  EXPECT_TRUE(fs::is_directory(folder)) << "only regular files are removed";
  EXPECT_TRUE(fs::is_symlink(link)) << "a link is not followed or removed";
  EXPECT_EQ(read_file(target).value(), "new");
}

TEST(ReplaceFile, ATemporaryInAnotherFolderStays) {
  testkit::TempDir dir("orvane-files");
  const std::string stale = ".config.toml.tmp-" + std::to_string(ended_process()) + "-0";
  dir.write("elsewhere/" + stale, "left");
  ASSERT_TRUE(replace_file(dir / "config.toml", "new"));
  EXPECT_TRUE(fs::exists(dir / "elsewhere" / stale));
}

}  // namespace
}  // namespace orvane::platform
