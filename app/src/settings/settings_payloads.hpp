#pragma once
// The records the settings dialog exchanges with the backend, their JSON answers (keys in declaration order)
// and the readers of the ones the page sends. A reader takes a JSON object by key or an array of the values
// in declaration order; its errors are the strict reader's texts.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "core/json/strict_reader.hpp"

namespace orvane::core {
struct Orvane2Config;
struct OrderConfig;
struct L2Config;
struct BrokerLogin;
}  // namespace orvane::core

namespace orvane::app {

// The broker, account and debug settings (get_config answers it, save_config reads it). The login travels in
// plain text both ways: the dialog shows it in a masked input and the backend keeps it only in the
// credential store.
struct ConfigPayload {
  std::string broker_type;
  std::string base_url;
  std::string username;
  std::string password;
  std::string gateway_address;
  std::optional<std::int32_t> client_id;
  std::string account_id;
  bool allow_live = false;
  std::optional<std::string> theme;
  bool auto_connect_broker = false;
  std::string debug_log_file;

  bool operator==(const ConfigPayload&) const = default;
};

// Required: base_url, username, password, account_id, allow_live. Missing others take "dxtrade", "", null,
// null, false and "". Only client_id and theme take null. A type error on the password never shows its value.
core::json::ReadResult<ConfigPayload> read_config_payload(const nlohmann::json& value);
// What get_config shows of the live configuration and the stored login.
ConfigPayload config_payload_from(const core::Orvane2Config& config, const core::BrokerLogin& login);
nlohmann::ordered_json to_json(const ConfigPayload& payload);

// The market-data settings get_l2_settings answers; `depth` is the configured one, not the running session's.
struct L2SettingsPayload {
  std::string remote;
  std::string api_key;
  std::string protocol;
  std::string quic_url;
  std::string tunnel_quic_url;
  std::string tunnel_ibkr_host;
  bool broker_tunnel = false;
  bool luld_enabled = false;
  std::uint64_t depth = 0;
  std::string market_data_source;

  bool operator==(const L2SettingsPayload&) const = default;
};
// The API key as the credential store gave it, empty when there is none.
L2SettingsPayload l2_settings_from(const core::L2Config& l2, std::optional<std::string> api_key);
nlohmann::ordered_json to_json(const L2SettingsPayload& payload);

// get_ui_settings' answer: the `ui` section's theme wins over the top-level one.
struct UiSettingsPayload {
  std::uint64_t splash_timeout_secs = 0;
  std::optional<std::string> theme;
  bool auto_connect_broker = false;

  bool operator==(const UiSettingsPayload&) const = default;
};
UiSettingsPayload ui_settings_from(const core::Orvane2Config& config);
nlohmann::ordered_json to_json(const UiSettingsPayload& payload);

// The order-entry defaults, the same six fields as the `orders` section.
struct OrderSettingsPayload {
  std::string default_order_type;
  double default_quantity = 0.0;
  std::string default_tif;
  double default_price_offset = 0.0;
  std::string close_order_type;
  double close_price_offset = 0.0;

  bool operator==(const OrderSettingsPayload&) const = default;
};

// Every field required; the numbers may be written whole (5 reads as 5.0).
core::json::ReadResult<OrderSettingsPayload> read_order_settings_payload(const nlohmann::json& value);
OrderSettingsPayload order_settings_from(const core::OrderConfig& orders);
core::OrderConfig to_order_config(const OrderSettingsPayload& payload);
nlohmann::ordered_json to_json(const OrderSettingsPayload& payload);

// A type error naming the kind of a value but never the value itself, for fields that hold a secret:
// "invalid type: integer, expected a string".
core::json::ReadError invalid_secret_type(const nlohmann::json& value, std::string_view expected);
// A text that is a secret (a password, an API key): read like any text, failing with invalid_secret_type.
core::json::ReadResult<std::string> read_secret_string(const nlohmann::json& value);

}  // namespace orvane::app
