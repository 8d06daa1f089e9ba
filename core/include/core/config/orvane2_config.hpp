#pragma once
// The whole configuration file "config.toml": one record with eight sections.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/broker_config.hpp"
#include "core/config/hotkey_binding.hpp"
#include "runtime/result.hpp"

namespace orvane::platform {
class CredentialStore;
}

namespace orvane::core {

// The market-data service's endpoints built from the one installation setting, its host name.
std::string default_l2_remote_url();
std::string default_l2_quic_url();
// "./orvane2-debug.log"
std::string default_log_file();

// Section `l2`. No text is checked against a list: the market-depth session compares `protocol` and
// `market_data_source` exactly as written.
struct L2Config {
  std::uint64_t depth = 10;
  std::string protocol = "quic";
  std::string remote = default_l2_remote_url();
  std::string quic_url = default_l2_quic_url();
  bool luld_enabled = false;
  // The built-in QUIC URL, never the value `quic_url` holds in a file.
  std::string tunnel_quic_url = default_l2_quic_url();
  std::string tunnel_ibkr_host;  // empty means not set
  bool broker_tunnel = false;
  std::string market_data_source = "ibkr";

  bool operator==(const L2Config&) const = default;
};

// Section `ui`.
struct UiConfig {
  std::optional<std::string> theme;
  std::uint64_t splash_timeout_secs = 60;
  bool auto_connect_broker = false;

  bool operator==(const UiConfig&) const = default;
};

// Section `orders`: the order-entry defaults handed to the front end.
struct OrderConfig {
  std::string default_order_type = "limit";
  double default_quantity = 1.0;
  std::string default_tif = "DAY";
  double default_price_offset = 0.0;
  std::string close_order_type = "limit";
  double close_price_offset = 0.0;

  bool operator==(const OrderConfig&) const = default;
};

// Section `debug`.
struct DebugConfig {
  std::string log_file = default_log_file();

  bool operator==(const DebugConfig&) const = default;
};

// A value-initialised record is the default configuration used when no file loads.
struct Orvane2Config {
  BrokerConfig broker;
  AccountConfig account;
  std::vector<HotkeyBinding> hotkeys = default_hotkeys();
  std::optional<std::string> theme;
  L2Config l2;
  UiConfig ui;
  OrderConfig orders;
  DebugConfig debug;

  // All or nothing: any violation fails the whole text. The description is for diagnostics only.
  static runtime::Result<Orvane2Config, std::string> from_toml(std::string_view text);
  // Every key of every section in record order, defaults included; only unset optional values are left out.
  // Fails only for an unsigned value beyond the range of a TOML integer.
  runtime::Result<std::string, std::string> to_toml() const;

  // Never fails and never writes "config.toml": the file when it loads, else the legacy file (moving its
  // plaintext login into `credentials`), else the defaults. A file that does not load is left untouched.
  static Orvane2Config load(platform::CredentialStore& credentials);
  // The same, adding to `notices` a line for each file that is there but did not load (why, and that it was
  // left as it is) and then which configuration is in effect instead. Loading itself logs nothing; start-up
  // tells these.
  static Orvane2Config load(platform::CredentialStore& credentials, std::vector<std::string>& notices);
  // The same with the system's credential store.
  static Orvane2Config load();
  static Orvane2Config load(std::vector<std::string>& notices);

  // Replaces "config.toml" whole and atomically. The error is one of "Could not determine config
  // directory", "Failed to create config dir: {}", "Failed to serialize config: {}", "Failed to write
  // config: {}".
  runtime::Result<void, std::string> save() const;

  bool operator==(const Orvane2Config&) const = default;
};

}  // namespace orvane::core
