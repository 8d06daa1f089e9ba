/*
 * Finds per-user folders from the XDG variables, falling back to fixed places below HOME. It only
 * reads the environment: whether a folder exists is left to the caller.
 */
#include "platform/known_folders.hpp"

#include <cstdlib>

namespace orvane::platform {
namespace {

std::optional<std::filesystem::path> absolute_from_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::filesystem::path path(value);
  // A relative path counts as unset, since its meaning would change with the working directory.
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

std::optional<std::filesystem::path> xdg_folder(const char* variable, const char* fallback_below_home) {
  if (auto path = absolute_from_env(variable)) return path;
  // HOME passes the same check, so a relative or empty HOME gives no folder at all.
  if (auto home = absolute_from_env("HOME")) return *home / fallback_below_home;
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> known_folder(KnownFolder folder) {
  switch (folder) {
    case KnownFolder::RoamingAppData:
      return xdg_folder("XDG_CONFIG_HOME", ".config");
    case KnownFolder::LocalAppData:
      return xdg_folder("XDG_DATA_HOME", ".local/share");
    case KnownFolder::LocalCache:
      return xdg_folder("XDG_CACHE_HOME", ".cache");
  }
  return std::nullopt;
}

}  // namespace orvane::platform
