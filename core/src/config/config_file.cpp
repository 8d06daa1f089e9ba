// Where "config.toml" lives, loading it at start-up and saving it after every change.
#include <fmt/format.h>

#include <system_error>

#include "config/file_io.hpp"
#include "core/config/config_dir.hpp"
#include "core/config/legacy_config.hpp"
#include "core/config/orvane2_config.hpp"
#include "platform/credentials/credential_store.hpp"
#include "platform/known_folders.hpp"
#include "runtime/text/utf8.hpp"

namespace orvane::core {

using runtime::Result;
using runtime::unexpected;

std::optional<std::filesystem::path> config_dir() {
  auto roaming = platform::known_folder(platform::KnownFolder::RoamingAppData);
  auto local = platform::known_folder(platform::KnownFolder::LocalAppData);
  if (!roaming || !local) return std::nullopt;
  return *roaming / "quillmark" / "orvane2" / "config";
}

std::optional<std::filesystem::path> config_file_path() {
  auto dir = config_dir();
  if (!dir) return std::nullopt;
  return *dir / "config.toml";
}

namespace {

std::optional<Orvane2Config> load_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::status(path, ec))) return std::nullopt;
  auto text = config_files::read_file(path);
  if (!text || !runtime::text::is_valid_utf8(*text)) return std::nullopt;
  auto config = Orvane2Config::from_toml(*text);
  if (!config) return std::nullopt;
  return std::move(*config);
}

Orvane2Config from_legacy(Config legacy) {
  Orvane2Config config;
  config.broker = std::move(legacy.broker);
  config.broker.username.reset();
  config.broker.password.reset();
  config.account = std::move(legacy.account);
  config.hotkeys = std::move(legacy.hotkeys);
  config.theme = std::move(legacy.theme);
  return config;
}

// A file that does not load would be gone after the save; it may hold hand edits with one typo, so a copy
// of it is kept beside the new one.
void keep_unloadable(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::status(path, ec)) || load_file(path)) return;
  std::filesystem::copy_file(path, std::filesystem::path(path) += ".bak",
                             std::filesystem::copy_options::overwrite_existing, ec);
}

}  // namespace

Orvane2Config Orvane2Config::load(platform::CredentialStore& credentials) {
  if (auto path = config_file_path()) {
    if (auto config = load_file(*path)) return std::move(*config);
  }
  if (auto legacy = load_legacy_config(credentials)) return from_legacy(std::move(*legacy));
  return Orvane2Config{};
}

Orvane2Config Orvane2Config::load() { return load(platform::system_credential_store()); }

Result<void, std::string> Orvane2Config::save() const {
  auto path = config_file_path();
  if (!path) return unexpected(std::string("Could not determine config directory"));
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) return unexpected(fmt::format("Failed to create config dir: {}", ec.message()));
  auto text = to_toml();
  if (!text) return unexpected(fmt::format("Failed to serialize config: {}", text.error()));
  keep_unloadable(*path);
  if (auto written = config_files::replace_file(*path, *text); !written) {
    return unexpected(fmt::format("Failed to write config: {}", written.error()));
  }
  return {};
}

}  // namespace orvane::core
