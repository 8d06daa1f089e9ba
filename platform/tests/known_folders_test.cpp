/*
 * Checks the folder lookup against a table of environments. For each row the fixture clears the
 * variables the lookup reads and sets the row's own, then the test body asks for all three folders
 * and compares them with the expected paths.
 */
#include "platform/known_folders.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "testkit/scoped_env.hpp"

namespace orvane::platform {
namespace {

struct FolderCase {
  // Becomes part of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  // A variable left out, or given as nullopt, stays unset; an empty string is set as empty, which
  // is a different case.
  std::map<std::string, std::optional<std::string>> env;
  std::optional<std::string> roaming;
  std::optional<std::string> local;
  std::optional<std::string> cache;
};

class KnownFolders : public ::testing::TestWithParam<FolderCase> {
 protected:
  void SetUp() override {
    // Cleared before the row is applied, or the settings of whoever runs the tests would leak into
    // the results.
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) env_.unset(name);
    for (const auto& [name, value] : GetParam().env) {
      if (value) env_.set(name, *value);
    }
  }

 private:
  testkit::ScopedEnv env_;
};

// Keeps "no folder" distinct from an empty path when comparing.
std::optional<std::string> as_text(const std::optional<std::filesystem::path>& path) {
  if (!path) return std::nullopt;
  return path->string();
}

TEST_P(KnownFolders, Case) {
  EXPECT_EQ(as_text(known_folder(KnownFolder::RoamingAppData)), GetParam().roaming);
  EXPECT_EQ(as_text(known_folder(KnownFolder::LocalAppData)), GetParam().local);
  EXPECT_EQ(as_text(known_folder(KnownFolder::LocalCache)), GetParam().cache);
}

// In the last row the relative HOME is refused, so config and cache have no fallback, while data
// still gives "/d" because its own variable is absolute and HOME is not consulted.
INSTANTIATE_TEST_SUITE_P(
    Xdg, KnownFolders,
    ::testing::Values(
        FolderCase{"XdgVariables",
                   {{"HOME", "/h"}, {"XDG_CONFIG_HOME", "/c"}, {"XDG_DATA_HOME", "/d"}, {"XDG_CACHE_HOME", "/k"}},
                   "/c", "/d", "/k"},
        FolderCase{"BelowHome", {{"HOME", "/h"}}, "/h/.config", "/h/.local/share", "/h/.cache"},
        FolderCase{"EmptyAndRelativeIgnored",
                   {{"HOME", "/h"}, {"XDG_CONFIG_HOME", ""}, {"XDG_DATA_HOME", "rel"}, {"XDG_CACHE_HOME", "k"}},
                   "/h/.config", "/h/.local/share", "/h/.cache"},
        FolderCase{"NothingToGoOn", {}, std::nullopt, std::nullopt, std::nullopt},
        FolderCase{"RelativeHome", {{"HOME", "home"}, {"XDG_DATA_HOME", "/d"}}, std::nullopt, "/d", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvane::platform
