/*
 * Loads and saves the legacy configuration file under APPDATA, and moves a plaintext login found
 * in it to the credential store. load_legacy_config drives this: it loads the file, takes the
 * login out of the record, stores it, and rewrites the file only once the store has accepted it.
 * The rewrite removes the login from disk because the broker section is written without it.
 */
#include "core/config/legacy_config.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <system_error>
#include <utility>

#include "config/file_io.hpp"
#include "config/toml_read.hpp"
#include "config/toml_write.hpp"
#include "core/config/credentials.hpp"
#include "runtime/text/utf8.hpp"

namespace orvane::core {

using runtime::Result;
using runtime::unexpected;

namespace config_toml {
namespace {

constexpr std::array<Field<TuiConfig>, 2> kTuiFields{{
    field<&TuiConfig::refresh_ms>("refresh_ms"),
    field<&TuiConfig::debug_log>("debug_log"),
}};

Result<TuiConfig, std::string> read_tui(const toml::node& value, const std::string& path) {
  return read_record(value, kTuiFields, path, "struct TuiConfig");
}

// The nested sections use the readers shared with the current configuration. read_broker still
// accepts username and password, which is how an old login gets into the record.
constexpr std::array<Field<Config>, 5> kLegacyFields{{
    section<&Config::broker, read_broker>("broker"),
    section<&Config::account, read_account>("account"),
    section<&Config::tui, read_tui>("tui"),
    section<&Config::hotkeys, read_hotkeys>("hotkeys"),
    field<&Config::theme>("theme"),
}};

}  // namespace
}  // namespace config_toml

Result<Config, std::string> Config::from_toml(std::string_view text) {
  return config_toml::read_document(text, config_toml::kLegacyFields, "struct Config");
}

Result<std::string, std::string> Config::to_toml() const {
  config_toml::TomlWriter writer;
  // The top-level keys come first, since TOML assigns a key to the nearest header above it: theme
  // written after [broker] would be read as a broker field. At most one of the two hotkey writers
  // produces output, this one for an empty list and write_hotkey_tables for the rest.
  config_toml::write_empty_hotkeys(writer, hotkeys);
  if (theme) writer.text("theme", *theme);
  writer.header("[broker]");
  writer.append(broker.to_toml());
  writer.header("[account]");
  writer.append(account.to_toml());
  writer.header("[tui]");
  writer.unsigned_integer("refresh_ms", tui.refresh_ms);
  if (tui.debug_log) writer.text("debug_log", *tui.debug_log);
  config_toml::write_hotkey_tables(writer, hotkeys);
  return std::move(writer).finish();
}

Result<std::filesystem::path, CoreError> legacy_config_path() {
  const char* appdata = std::getenv("APPDATA");
  // An empty value would put the file below the working folder.
  if (appdata == nullptr || *appdata == '\0' || !runtime::text::is_valid_utf8(appdata)) {
    return unexpected(CoreError::config("Cannot determine APPDATA directory"));
  }
  return std::filesystem::path(appdata) / "orvane" / "config.toml";
}

Result<Config, CoreError> Config::load() {
  auto path = legacy_config_path();
  if (!path) return unexpected(std::move(path).error());
  const std::string shown = path->string();
  std::error_code ec;
  // A missing file gets its own message, telling the user how to create one, instead of a general
  // read failure.
  if (!std::filesystem::exists(std::filesystem::status(*path, ec))) {
    return unexpected(CoreError::config(
        fmt::format("Config file not found: {}. Copy config.example.toml to {}", shown, shown)));
  }
  auto text = config_files::read_file(*path);
  if (!text) return unexpected(CoreError::config(fmt::format("Failed to read {}: {}", shown, text.error())));
  if (!runtime::text::is_valid_utf8(*text)) {
    return unexpected(CoreError::config(fmt::format("Failed to read {}: stream did not contain valid UTF-8", shown)));
  }
  auto config = from_toml(*text);
  if (!config) return unexpected(CoreError::config(fmt::format("Failed to parse {}: {}", shown, config.error())));
  return std::move(*config);
}

Result<void, CoreError> Config::save(std::optional<std::string_view> path_text) const {
  std::filesystem::path path;
  // An empty path is treated like none given and falls back to the legacy location.
  if (path_text && !path_text->empty()) {
    path = std::filesystem::path(std::string(*path_text));
  } else {
    auto legacy = legacy_config_path();
    if (!legacy) return unexpected(std::move(legacy).error());
    path = std::move(*legacy);
  }
  // A bare name such as "config.toml" has no parent folder, so there is nothing to create.
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) {
      return unexpected(CoreError::config(
          fmt::format("Failed to create config directory {}: {}", path.parent_path().string(), ec.message())));
    }
  }
  // The whole file is produced from the record, so comments and layout of the old one do not
  // survive a save. Serializing comes before writing, so a failure here leaves the old file in
  // place.
  auto text = to_toml();
  if (!text) return unexpected(CoreError::config(fmt::format("Failed to serialize config: {}", text.error())));
  if (auto written = config_files::replace_file(path, *text); !written) {
    return unexpected(CoreError::config(fmt::format("Failed to write {}: {}", path.string(), written.error())));
  }
  return {};
}

std::optional<Config> load_legacy_config(platform::CredentialStore& credentials) {
  std::vector<std::string> notices;
  return load_legacy_config(credentials, notices);
}

// The returned configuration carries no login, whether or not the store accepted it. A missing or
// broken file gives nullopt, and only the broken one adds a notice.
std::optional<Config> load_legacy_config(platform::CredentialStore& credentials, std::vector<std::string>& notices) {
  auto loaded = Config::load();
  if (!loaded) {
    // No APPDATA and no file are the usual case, not worth a word.
    std::error_code ec;
    const auto path = legacy_config_path();
    // Config::load reports an absent file and an unreadable one with the same kind of error, so
    // existence is checked again to tell them apart.
    if (path && std::filesystem::exists(std::filesystem::status(*path, ec))) {
      notices.push_back("The legacy configuration file did not load and is left as it is: " +
                        loaded.error().to_string());
    }
    return std::nullopt;
  }
  Config config = std::move(*loaded);
  // Out of the record whatever happens next, so the login never reaches the configuration built from it.
  auto username = std::exchange(config.broker.username, std::nullopt);
  // A moved-from optional would still count as holding a value; std::exchange leaves the member
  // truly empty.
  auto password = std::exchange(config.broker.password, std::nullopt);
  // Half a login, or one with an empty part, is not stored and the file is not rewritten, though
  // the returned record still loses it.
  if (username && password && !username->empty() && !password->empty()) {
    // The file keeps its plaintext login unless the store took it: the next start-up tries again.
    if (save_credentials(credentials, *username, *password)) {
      // The result is ignored on purpose: if the rewrite fails, the settings are still usable, and
      // the login left in the file is picked up again at the next load.
      if (auto path = legacy_config_path()) (void)config.save(path->string());
    }
  }
  return config;
}

}  // namespace orvane::core
