/*
 * Reads and writes the broker login, and looks up an API key, in the credential store the caller
 * passes in. Username and password are separate entries, so a load needs both reads to succeed and
 * a save makes two writes. Login failures become configuration errors with readable text, while a
 * key that cannot be read is simply absent.
 */
#include "core/config/credentials.hpp"

#include <fmt/format.h>

#include "platform/credentials/credential_store.hpp"

namespace orvane::core {

using platform::CredentialErrorKind;
using runtime::Result;
using runtime::unexpected;

namespace {

// Used for the username alone: it is read first, so an empty store or an unreachable backend shows
// up there, before the password is asked for.
std::string_view load_hint(CredentialErrorKind kind) {
  switch (kind) {
    case CredentialErrorKind::MissingEntry:
      return "No credentials saved. Open Settings and enter your broker username/password.";
    case CredentialErrorKind::StoreInaccessible:
      return "No keyring backend available. Make sure your desktop's Secret Service daemon (for example "
             "gnome-keyring or KWallet) is running and unlocked, and that Secret Service support is enabled in "
             "your credential store.";
    default:
      return "Check that your OS keyring service is running.";
  }
}

}  // namespace

Result<BrokerLogin, CoreError> load_credentials(platform::CredentialStore& store) {
  auto username = store.read(kBrokerUsernameEntry.service, kBrokerUsernameEntry.user);
  if (!username) {
    return unexpected(CoreError::config(fmt::format("Failed to load credentials: {} — {}", username.error().text(),
                                                    load_hint(username.error().kind()))));
  }
  auto password = store.read(kBrokerPasswordEntry.service, kBrokerPasswordEntry.user);
  if (!password) {
    return unexpected(
        CoreError::config(fmt::format("Failed to load password from keyring: {}", password.error().text())));
  }
  return BrokerLogin{std::move(*username), std::move(*password)};
}

Result<void, CoreError> save_credentials(platform::CredentialStore& store, std::string_view username,
                                         std::string_view password) {
  // A failure here returns before the password entry is touched, so the stored pair stays as it
  // was.
  if (auto written = store.write(kBrokerUsernameEntry.service, kBrokerUsernameEntry.user, username); !written) {
    return unexpected(
        CoreError::config(fmt::format("Failed to save username to keyring: {}", written.error().text())));
  }
  if (auto written = store.write(kBrokerPasswordEntry.service, kBrokerPasswordEntry.user, password); !written) {
    return unexpected(
        CoreError::config(fmt::format("Failed to save password to keyring: {}", written.error().text())));
  }
  return {};
}

std::optional<std::string> load_l2_api_key(platform::CredentialStore& store) {
  // The order is the preference: the fallback entry is read only when the first read fails. Any
  // failure moves on, not just a missing entry, and its reason is dropped, so the caller cannot
  // tell an unreachable store from a key that was not saved.
  for (const CredentialEntry& entry : {kL2ApiKeyEntry, kL2ApiKeyFallbackEntry}) {
    if (auto key = store.read(entry.service, entry.user)) return std::move(*key);
  }
  return std::nullopt;
}

}  // namespace orvane::core
