#pragma once
// The `broker` and `account` sections, shared by the configuration file and the legacy file.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::core {

enum class BrokerType { DxTrade, Ibkr };

// "dxtrade" or "ibkr": the only form a broker type has in TOML and in the settings payload.
std::string_view broker_type_name(BrokerType type);
// The default broker type in text form, for a settings payload without `broker_type`.
std::string_view default_broker_type();

struct BrokerConfig {
  BrokerType broker_type = BrokerType::DxTrade;
  std::string base_url;
  std::optional<std::string> gateway_address;
  std::optional<std::int32_t> client_id;
  // A login a file may carry: read, never written, used by no login.
  std::optional<std::string> username;
  std::optional<std::string> password;
  // In memory only; the DXtrade login prefers them to the credential store when both are set.
  std::optional<std::string> override_username;
  std::optional<std::string> override_password;

  // The lines of the `[broker]` table, without its header; the login fields are never written.
  std::string to_toml() const;

  bool operator==(const BrokerConfig&) const = default;
};

struct AccountConfig {
  std::optional<std::string> id;
  bool allow_live = false;

  // The lines of the `[account]` table, without its header.
  std::string to_toml() const;

  bool operator==(const AccountConfig&) const = default;
};

}  // namespace orvane::core
