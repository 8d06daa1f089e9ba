/*
 * Checks that environment changes end with the guard object that made them, and that a temporary
 * folder ends with its owner. The work happens in an inner block and the final assertions come
 * after it, because restoring and deleting take place when those objects are destroyed. The
 * environment is shared by the whole process, so values are read back with getenv instead of
 * through the guard.
 */
#include "testkit/scoped_env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "testkit/temp_dir.hpp"

namespace orvane::testkit {
namespace {

std::optional<std::string> env(const char* name) {
  // getenv returns null for an unset variable, and nullopt keeps that case distinct from a
  // variable set to an empty string.
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

TEST(ScopedEnv, RestoresSetAndUnsetVariables) {
  ::setenv("ORVANE_TESTKIT_A", "before", 1);
  ::unsetenv("ORVANE_TESTKIT_B");
  {
    ScopedEnv scoped;
    scoped.set("ORVANE_TESTKIT_A", "first");
    scoped.set("ORVANE_TESTKIT_A", "second");
    // After three changes to one name, the block must still restore "before", not the intermediate
    // "first" or "second".
    scoped.unset("ORVANE_TESTKIT_A");
    scoped.set("ORVANE_TESTKIT_B", "new");
    EXPECT_EQ(env("ORVANE_TESTKIT_A"), std::nullopt);
    EXPECT_EQ(env("ORVANE_TESTKIT_B"), "new");
  }
  EXPECT_EQ(env("ORVANE_TESTKIT_A"), "before");
  EXPECT_EQ(env("ORVANE_TESTKIT_B"), std::nullopt);
  ::unsetenv("ORVANE_TESTKIT_A");
}

TEST(ScopedEnv, RedirectsTheUserFoldersIntoATemporaryFolder) {
  TempDir root;
  const auto home_before = env("HOME");
  {
    ScopedEnv scoped;
    const UserDirs dirs = scoped.redirect_user_dirs(root.path());
    for (const auto& [name, path] : {std::pair{"HOME", dirs.home}, std::pair{"XDG_CONFIG_HOME", dirs.config},
                                     std::pair{"XDG_DATA_HOME", dirs.data}, std::pair{"APPDATA", dirs.roaming_data},
                                     std::pair{"LOCALAPPDATA", dirs.local_data}}) {
      EXPECT_EQ(env(name), path.string()) << name;
      EXPECT_TRUE(std::filesystem::is_directory(path)) << name;
      // Searching backwards from position 0 can match only at index 0, so this is a prefix test.
      EXPECT_EQ(path.string().rfind(root.path().string(), 0), 0u) << name << " lies outside the temporary folder";
    }
  }
  EXPECT_EQ(env("HOME"), home_before);
}

TEST(TempDir, IsRemovedWithItsContentAndMovesOwnership) {
  std::filesystem::path where;
  {
    TempDir outer;
    const auto file = outer.write("a/b/c.txt", "hello");
    std::ifstream in(file);
    std::string text;
    in >> text;
    EXPECT_EQ(text, "hello");
    TempDir moved = std::move(outer);
    where = moved.path();
    // The emptied path shows that ownership has passed to `moved`.
    EXPECT_TRUE(outer.path().empty());
    EXPECT_TRUE(std::filesystem::exists(where / "a/b/c.txt"));
  }
  EXPECT_FALSE(std::filesystem::exists(where));
  TempDir a, b;
  EXPECT_NE(a.path(), b.path());
}

}  // namespace
}  // namespace orvane::testkit
