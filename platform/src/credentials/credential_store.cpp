/*
 * Builds each CredentialError from a kind to branch on and a finished message to show. The wording
 * is fixed here and fmt fills in the variable parts, so callers pass bare details without a prefix
 * of their own.
 */
#include "platform/credentials/credential_store.hpp"

#include <fmt/format.h>

namespace orvane::platform {

CredentialError CredentialError::platform_failure(std::string message) {
  return {CredentialErrorKind::PlatformFailure, fmt::format("Platform secure storage failure: {}", message)};
}

CredentialError CredentialError::store_inaccessible(std::string message) {
  return {CredentialErrorKind::StoreInaccessible, fmt::format("Couldn't access platform secure storage: {}", message)};
}

CredentialError CredentialError::missing_entry() {
  return {CredentialErrorKind::MissingEntry, "No matching entry found in secure storage"};
}

CredentialError CredentialError::bad_text() { return {CredentialErrorKind::BadText, "Data is not UTF-8 encoded"}; }

// Measures nothing: the caller has found the excess, and limit is only printed. For "user" and 10
// the text is "Attribute 'user' is longer than platform limit of 10 chars".
CredentialError CredentialError::too_long(std::string attribute, std::size_t limit) {
  return {CredentialErrorKind::TooLong,
          fmt::format("Attribute '{}' is longer than platform limit of {} chars", attribute, limit)};
}

CredentialError CredentialError::invalid(std::string attribute, std::string reason) {
  return {CredentialErrorKind::Invalid, fmt::format("Attribute {} is invalid: {}", attribute, reason)};
}

CredentialError CredentialError::ambiguous(std::size_t count, std::string description) {
  return {CredentialErrorKind::Ambiguous, fmt::format("Entry is matched by {} credentials: {}", count, description)};
}

}  // namespace orvane::platform
