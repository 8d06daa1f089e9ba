#pragma once
// An in-memory credential store whose entries can be made to fail, for tests of whatever keeps secrets.
//
//   auto store = std::make_shared<testkit::FakeCredentialStore>();
//   store->put("orvane", "username", "trader");
//   store->fail("orvane", "password", platform::CredentialError::store_inaccessible("Windows error code 5"));
//   ... run the code under test ...
//   EXPECT_EQ(store->calls(), (std::vector<std::string>{"write orvane/username", "write orvane/password"}));
//
// Thread-safe: the code under test calls it from blocking-pool threads while the test scripts and inspects it.
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/credentials/credential_store.hpp"

namespace orvane::testkit {

class FakeCredentialStore final : public platform::CredentialStore {
 public:
  runtime::Result<std::string, platform::CredentialError> read(std::string_view service,
                                                               std::string_view user) override;
  runtime::Result<void, platform::CredentialError> write(std::string_view service, std::string_view user,
                                                         std::string_view secret) override;
  // A missing entry fails with MissingEntry, as the real stores do.
  runtime::Result<void, platform::CredentialError> remove(std::string_view service, std::string_view user) override;

  void put(std::string_view service, std::string_view user, std::string secret);
  // The stored secret, or nothing.
  std::optional<std::string> get(std::string_view service, std::string_view user) const;
  // Every later operation on the entry fails with `error` (and changes nothing).
  void fail(std::string_view service, std::string_view user, platform::CredentialError error);
  // Every later operation on any entry fails with `error`.
  void fail_all(platform::CredentialError error);
  // Undoes fail and fail_all: every later operation works again.
  void clear_failures();

  // "read service/user", "write service/user", "remove service/user", in call order.
  std::vector<std::string> calls() const;
  // How many calls came from a runtime worker thread, where a store that blocks would stall every task.
  std::size_t calls_on_worker_threads() const;

 private:
  using Key = std::pair<std::string, std::string>;
  // Records the call; the failure scripted for it, if any.
  std::optional<platform::CredentialError> begin(std::string_view op, const Key& key);

  mutable std::mutex mutex_;
  std::map<Key, std::string> entries_;
  std::map<Key, platform::CredentialError> failures_;
  std::optional<platform::CredentialError> failure_for_all_;
  std::vector<std::string> calls_;
  std::size_t worker_calls_ = 0;
};

}  // namespace orvane::testkit
