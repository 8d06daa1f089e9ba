#pragma once
// The older settings file $APPDATA/orvane/config.toml. Start-up takes its settings over while there is no
// loadable "config.toml", and moves a plaintext broker login it holds into the credential store. Its record
// `Config` is also what a broker connect takes.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/broker_config.hpp"
#include "core/config/hotkey_binding.hpp"
#include "core/state/core_error.hpp"
#include "runtime/result.hpp"

namespace orvane::platform {
class CredentialStore;
}

namespace orvane::core {

// Section `tui`: nothing uses it, it is only read and written back.
struct TuiConfig {
  std::uint64_t refresh_ms = 100;
  std::optional<std::string> debug_log;

  bool operator==(const TuiConfig&) const = default;
};

struct Config {
  BrokerConfig broker;
  AccountConfig account;
  TuiConfig tui;
  std::vector<HotkeyBinding> hotkeys = default_hotkeys();
  std::optional<std::string> theme;

  // The reading rules of the configuration file; `broker` is required.
  static runtime::Result<Config, std::string> from_toml(std::string_view text);
  // Fails only for an unsigned value beyond the range of a TOML integer.
  runtime::Result<std::string, std::string> to_toml() const;

  // Reads the file at legacy_config_path(). Errors are CoreError::Config with "Config file not found: {}.
  // Copy config.example.toml to {}", "Failed to read {}: {}" or "Failed to parse {}: {}".
  static runtime::Result<Config, CoreError> load();
  // Replaces the file at `path` (the legacy path when absent or empty) whole and atomically. Errors are
  // CoreError::Config with "Failed to create config directory {}: {}", "Failed to serialize config: {}" or
  // "Failed to write {}: {}".
  runtime::Result<void, CoreError> save(std::optional<std::string_view> path = std::nullopt) const;

  bool operator==(const Config&) const = default;
};

// $APPDATA/orvane/config.toml, taken from the variable literally; CoreError::Config "Cannot determine
// APPDATA directory" when it is unset, empty or not valid UTF-8.
runtime::Result<std::filesystem::path, CoreError> legacy_config_path();

// The legacy record for the start-up hand-over, or nothing when the file does not load. The login is always
// taken out of the record; when both its parts are non-empty it is stored in `credentials`, and only after
// that succeeded is the file rewritten without it. Reports no failure anywhere.
std::optional<Config> load_legacy_config(platform::CredentialStore& credentials);
// The same, adding to `notices` why a legacy file that is there did not load.
std::optional<Config> load_legacy_config(platform::CredentialStore& credentials, std::vector<std::string>& notices);

}  // namespace orvane::core
