#pragma once
// Environment variables set or unset for one test and restored when it ends. The environment is
// process-wide: change it before the code under test starts threads that read it.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvane::testkit {

// Where redirect_user_dirs points the per-user folders.
struct UserDirs {
  std::filesystem::path home;          // HOME
  std::filesystem::path config;        // XDG_CONFIG_HOME
  std::filesystem::path data;          // XDG_DATA_HOME
  std::filesystem::path cache;         // XDG_CACHE_HOME
  std::filesystem::path state;         // XDG_STATE_HOME
  std::filesystem::path roaming_data;  // APPDATA
  std::filesystem::path local_data;    // LOCALAPPDATA
};

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

  // Points HOME, the XDG folders, APPDATA and LOCALAPPDATA into `root` and creates them, so that
  // nothing a test writes reaches the real user's folders.
  UserDirs redirect_user_dirs(const std::filesystem::path& root);

 private:
  void remember(const std::string& name);
  // Each variable's value before its first change; nullopt when it was unset.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace orvane::testkit
