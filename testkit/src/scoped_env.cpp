/*
 * Changes environment variables for the life of an object and puts the earlier values back in the
 * destructor. Each change goes through remember first, which saves the value found before the
 * first change, or nullopt if the variable was not set.
 */
#include "testkit/scoped_env.hpp"

#include <algorithm>
#include <cstdlib>

namespace orvane::testkit {

ScopedEnv::~ScopedEnv() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
}

void ScopedEnv::remember(const std::string& name) {
  const bool known = std::any_of(saved_.begin(), saved_.end(), [&](const auto& s) { return s.first == name; });
  // Only the first value is kept: with A=0 outside, set to 1 and then to 2, the destructor still
  // restores 0.
  if (known) return;
  const char* old = std::getenv(name.c_str());
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
  remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::unset(const std::string& name) {
  remember(name);
  ::unsetenv(name.c_str());
}

UserDirs ScopedEnv::redirect_user_dirs(const std::filesystem::path& root) {
  const auto home = root / "home";
  UserDirs dirs{home,          home / ".config", home / ".local/share",     home / ".cache",
                home / ".local/state", home / "AppData/Roaming", home / "AppData/Local"};
  // Points into dirs, so each variable gets the very path that is returned to the caller.
  const std::pair<const char*, const std::filesystem::path*> vars[] = {
      {"HOME", &dirs.home},          {"XDG_CONFIG_HOME", &dirs.config}, {"XDG_DATA_HOME", &dirs.data},
      {"XDG_CACHE_HOME", &dirs.cache}, {"XDG_STATE_HOME", &dirs.state},  {"APPDATA", &dirs.roaming_data},
      {"LOCALAPPDATA", &dirs.local_data}};
  for (const auto& [name, path] : vars) {
    std::filesystem::create_directories(*path);
    set(name, path->string());
  }
  return dirs;
}

}  // namespace orvane::testkit
