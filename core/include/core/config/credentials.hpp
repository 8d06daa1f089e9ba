#pragma once
// The broker login and the market-data API key, which live only in the credential store.
#include <optional>
#include <string>
#include <string_view>

#include "core/state/core_error.hpp"
#include "runtime/result.hpp"

namespace orvane::platform {
class CredentialStore;
}

namespace orvane::core {

struct CredentialEntry {
  std::string_view service;
  std::string_view user;
};

inline constexpr CredentialEntry kBrokerUsernameEntry{"orvane", "username"};
inline constexpr CredentialEntry kBrokerPasswordEntry{"orvane", "password"};
// Written and deleted by the market-data settings.
inline constexpr CredentialEntry kL2ApiKeyEntry{"orvane2-l2", "api-key"};
// Left by an earlier market-data tool: only ever read.
inline constexpr CredentialEntry kL2ApiKeyFallbackEntry{"quillmark-depthscope-gui", "api-key"};

struct BrokerLogin {
  std::string username;
  std::string password;

  bool operator==(const BrokerLogin&) const = default;
};

// CoreError::Config with "Failed to load credentials: {} — {}" (the store's text and a hint) when the user
// name cannot be read, "Failed to load password from keyring: {}" when the password cannot.
runtime::Result<BrokerLogin, CoreError> load_credentials(platform::CredentialStore& store);

// The user name first, then the password. CoreError::Config with "Failed to save username to keyring: {}"
// (the password is then not written) or "Failed to save password to keyring: {}".
runtime::Result<void, CoreError> save_credentials(platform::CredentialStore& store, std::string_view username,
                                                  std::string_view password);

// The API key entry, else the fallback entry, else nothing; an empty stored key counts as a key.
std::optional<std::string> load_l2_api_key(platform::CredentialStore& store);

}  // namespace orvane::core
