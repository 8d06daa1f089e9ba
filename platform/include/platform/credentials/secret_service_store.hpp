#pragma once
// The credential store on the freedesktop Secret Service (gnome-keyring, KWallet …), through libsecret.
#include <chrono>
#include <memory>

#include "platform/credentials/credential_store.hpp"

namespace orvane::platform {

class SecretServiceWorker;

// Entries are items of one schema with the attributes `service` and `user`, stored in the default
// collection. Every call runs on a worker thread of the store and waits at most `call_timeout` for it: a
// locked keyring may open an unlock prompt that nobody answers, and no caller may hang on it. A call that
// runs out of time is cancelled and fails as StoreInaccessible.
class SecretServiceStore final : public CredentialStore {
 public:
  explicit SecretServiceStore(std::chrono::milliseconds call_timeout = std::chrono::seconds(30));
  ~SecretServiceStore() override;
  SecretServiceStore(const SecretServiceStore&) = delete;
  SecretServiceStore& operator=(const SecretServiceStore&) = delete;

  runtime::Result<std::string, CredentialError> read(std::string_view service, std::string_view user) override;
  runtime::Result<void, CredentialError> write(std::string_view service, std::string_view user,
                                               std::string_view secret) override;
  runtime::Result<void, CredentialError> remove(std::string_view service, std::string_view user) override;

 private:
  std::shared_ptr<SecretServiceWorker> worker_;
  std::chrono::milliseconds call_timeout_;
};

}  // namespace orvane::platform
