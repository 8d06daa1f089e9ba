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

// Both known folders must resolve, although the path is built from the roaming one alone; if
// either is missing there is no configuration folder, and save fails with its own message.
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

bool file_exists(const std::filesystem::path& path) {
  std::error_code ec;
  // The error_code overload keeps a failed query from throwing; a status of type none then counts
  // as no file.
  return std::filesystem::exists(std::filesystem::status(path, ec));
}

// The configuration of a file that is there, or why it does not load.
Result<Orvane2Config, std::string> load_file(const std::filesystem::path& path) {
  auto text = config_files::read_file(path);
  if (!text) return unexpected(std::move(text).error());
  // Checked before parsing, so badly encoded text gets this message and not one from the TOML
  // reader.
  if (!runtime::text::is_valid_utf8(*text)) return unexpected(std::string("not valid UTF-8"));
  return Orvane2Config::from_toml(*text);
}

// Takes over broker, account, hotkeys and theme; the tui section has no counterpart here and is
// dropped. The login is cleared again so that this conversion does not depend on the caller having
// done so.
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
  // Nothing is copied when the file is absent or loads. Otherwise "config.toml" goes to
  // "config.toml.bak", replacing an earlier copy; a failed copy is ignored and does not stop the
  // save.
  if (!file_exists(path) || load_file(path)) return;
  std::error_code ec;
  std::filesystem::copy_file(path, std::filesystem::path(path) += ".bak",
                             std::filesystem::copy_options::overwrite_existing, ec);
}

}  // namespace

Orvane2Config Orvane2Config::load(platform::CredentialStore& credentials) {
  std::vector<std::string> notices;
  return load(credentials, notices);
}

// Tries the current file, then the legacy one, then the defaults, and so returns a configuration
// in each case. A file that fails to load is reported in notices and not touched.
Orvane2Config Orvane2Config::load(platform::CredentialStore& credentials, std::vector<std::string>& notices) {
  // The caller's list may already hold entries. Comparing with this count shows whether this call
  // added a problem, so the closing "Starting with" line is left out on a plain first start with
  // no files.
  const std::size_t told = notices.size();
  if (auto path = config_file_path(); path && file_exists(*path)) {
    auto config = load_file(*path);
    if (config) return std::move(*config);
    notices.push_back(
        fmt::format("The configuration file {} did not load and is left as it is: {}", path->string(), config.error()));
  }
  if (auto legacy = load_legacy_config(credentials, notices)) {
    if (notices.size() > told) notices.push_back("Starting with the settings of the legacy configuration file");
    return from_legacy(std::move(*legacy));
  }
  if (notices.size() > told) notices.push_back("Starting with the default configuration");
  return Orvane2Config{};
}

Orvane2Config Orvane2Config::load() { return load(platform::system_credential_store()); }

Orvane2Config Orvane2Config::load(std::vector<std::string>& notices) {
  return load(platform::system_credential_store(), notices);
}

Result<void, std::string> Orvane2Config::save() const {
  auto path = config_file_path();
  if (!path) return unexpected(std::string("Could not determine config directory"));
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) return unexpected(fmt::format("Failed to create config dir: {}", ec.message()));
  // Serialized before anything on disk is touched: if this fails, the existing file and its backup
  // stay as they were.
  auto text = to_toml();
  if (!text) return unexpected(fmt::format("Failed to serialize config: {}", text.error()));
  // Must run before replace_file, because afterwards the unreadable content would be gone.
  keep_unloadable(*path);
  if (auto written = config_files::replace_file(*path, *text); !written) {
    return unexpected(fmt::format("Failed to write config: {}", written.error()));
  }
  return {};
}

}  // namespace orvane::core
