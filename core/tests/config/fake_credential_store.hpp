#pragma once
// An in-memory credential store whose entries can be made to fail, for the tests of the configuration code.
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/credentials/credential_store.hpp"

namespace orvane::core::testing {

class FakeCredentialStore final : public platform::CredentialStore {
 public:
  using Key = std::pair<std::string, std::string>;

  std::map<Key, std::string> entries;
  // Every operation on an entry listed here fails with its error.
  std::map<Key, platform::CredentialError> failures;
  // When set, every operation fails with it.
  std::optional<platform::CredentialError> failure_for_all;
  // "read service/user", "write service/user", "remove service/user", in call order.
  std::vector<std::string> calls;

  runtime::Result<std::string, platform::CredentialError> read(std::string_view service,
                                                               std::string_view user) override {
    Key key(service, user);
    calls.push_back("read " + key.first + "/" + key.second);
    if (auto failure = failure_of(key)) return runtime::unexpected(*failure);
    auto it = entries.find(key);
    if (it == entries.end()) return runtime::unexpected(platform::CredentialError::missing_entry());
    return it->second;
  }

  runtime::Result<void, platform::CredentialError> write(std::string_view service, std::string_view user,
                                                         std::string_view secret) override {
    Key key(service, user);
    calls.push_back("write " + key.first + "/" + key.second);
    if (auto failure = failure_of(key)) return runtime::unexpected(*failure);
    entries[key] = std::string(secret);
    return {};
  }

  runtime::Result<void, platform::CredentialError> remove(std::string_view service, std::string_view user) override {
    Key key(service, user);
    calls.push_back("remove " + key.first + "/" + key.second);
    if (auto failure = failure_of(key)) return runtime::unexpected(*failure);
    if (entries.erase(key) == 0) return runtime::unexpected(platform::CredentialError::missing_entry());
    return {};
  }

 private:
  std::optional<platform::CredentialError> failure_of(const Key& key) const {
    if (failure_for_all) return failure_for_all;
    if (auto it = failures.find(key); it != failures.end()) return it->second;
    return std::nullopt;
  }
};

}  // namespace orvane::core::testing
