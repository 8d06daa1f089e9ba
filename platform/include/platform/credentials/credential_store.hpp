#pragma once
// The operating system's credential store: one secret text per (service, user) entry.
#include <cstddef>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace orvane::platform {

enum class CredentialErrorKind {
  PlatformFailure,   // anything the kinds below do not cover
  StoreInaccessible, // no store to talk to: no session bus, no provider, a locked or refused keyring
  MissingEntry,
  BadText,           // the stored secret is not valid UTF-8
  TooLong,
  Invalid,           // a name is empty or otherwise rejected
  Ambiguous,         // more than one stored credential matches
};

// A failure of a store operation. Its text never carries a secret, only the store's own description.
class CredentialError {
 public:
  CredentialError() = default;

  static CredentialError platform_failure(std::string message);
  static CredentialError store_inaccessible(std::string message);
  static CredentialError missing_entry();
  static CredentialError bad_text();
  static CredentialError too_long(std::string attribute, std::size_t limit);
  static CredentialError invalid(std::string attribute, std::string reason);
  static CredentialError ambiguous(std::size_t count, std::string description);

  CredentialErrorKind kind() const { return kind_; }
  // "Platform secure storage failure: {}", "Couldn't access platform secure storage: {}", "No matching entry
  // found in secure storage", "Data is not UTF-8 encoded", "Attribute '{}' is longer than platform limit of
  // {} chars", "Attribute {} is invalid: {}", "Entry is matched by {} credentials: {}".
  const std::string& text() const { return text_; }

  bool operator==(const CredentialError&) const = default;

 private:
  CredentialError(CredentialErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  CredentialErrorKind kind_ = CredentialErrorKind::PlatformFailure;
  std::string text_;
};

// Implementations are safe to call from several threads at once. Calls block the calling thread, each for a
// bounded time: callers keep them off threads that must stay responsive.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  virtual runtime::Result<std::string, CredentialError> read(std::string_view service, std::string_view user) = 0;
  // Creates the entry or replaces its secret.
  virtual runtime::Result<void, CredentialError> write(std::string_view service, std::string_view user,
                                                       std::string_view secret) = 0;
  // A missing entry fails with MissingEntry.
  virtual runtime::Result<void, CredentialError> remove(std::string_view service, std::string_view user) = 0;
};

// The process-wide store of this platform (the Secret Service on Linux), created on first use.
CredentialStore& system_credential_store();

}  // namespace orvane::platform
