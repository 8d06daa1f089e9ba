#pragma once
// A throw-away user profile: HOME, the XDG folders and APPDATA point into a fresh temporary folder for the
// duration of one test, so that loading and saving touch nothing real.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "testkit/scoped_env.hpp"
#include "testkit/temp_dir.hpp"

namespace orvane::core::testing {

class ConfigFolders : public ::testing::Test {
 protected:
  // Sets (or with nullopt unsets) a variable until the end of the test.
  void set_env(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      env_.set(name, *value);
    } else {
      env_.unset(name);
    }
  }

  const std::filesystem::path& root() const { return temp_.path(); }
  const testkit::UserDirs& dirs() const { return dirs_; }
  std::filesystem::path config_file() const { return dirs_.config / "quillmark/orvane2/config/config.toml"; }
  std::filesystem::path legacy_file() const { return dirs_.roaming_data / "orvane/config.toml"; }

  static void write_file(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  static std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  testkit::TempDir temp_{"orvane-config"};
  testkit::ScopedEnv env_;
  testkit::UserDirs dirs_ = env_.redirect_user_dirs(temp_.path());
};

}  // namespace orvane::core::testing
