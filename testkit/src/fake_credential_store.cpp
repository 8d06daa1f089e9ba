/*
 * Keeps credentials in a map and lets a test script failures and inspect how the store was used.
 * The read, write and remove calls go through begin, which logs them and picks a failure before
 * the map is touched. The test's own put and get go straight to the map, so they are neither
 * logged nor failed. One mutex guards all of this state.
 */
#include "testkit/fake_credential_store.hpp"

#include "runtime/thread_role.hpp"

namespace orvane::testkit {

// The caller holds mutex_. A call is logged as, for example, "read service/user", with no secret
// in it, and is counted even when it then fails.
std::optional<platform::CredentialError> FakeCredentialStore::begin(std::string_view op, const Key& key) {
  calls_.push_back(std::string(op) + " " + key.first + "/" + key.second);
  if (runtime::on_worker_thread()) ++worker_calls_;
  // The failure for all keys wins over one set for a single key. Both stay until clear_failures().
  if (failure_for_all_) return failure_for_all_;
  if (auto it = failures_.find(key); it != failures_.end()) return it->second;
  return std::nullopt;
}

runtime::Result<std::string, platform::CredentialError> FakeCredentialStore::read(std::string_view service,
                                                                                  std::string_view user) {
  std::lock_guard lock(mutex_);
  Key key(service, user);
  if (auto failure = begin("read", key)) return runtime::unexpected(*failure);
  auto it = entries_.find(key);
  if (it == entries_.end()) return runtime::unexpected(platform::CredentialError::missing_entry());
  return it->second;
}

runtime::Result<void, platform::CredentialError> FakeCredentialStore::write(std::string_view service,
                                                                            std::string_view user,
                                                                            std::string_view secret) {
  std::lock_guard lock(mutex_);
  Key key(service, user);
  // A scripted failure returns before the assignment, so the old secret stays in place.
  if (auto failure = begin("write", key)) return runtime::unexpected(*failure);
  entries_[key] = std::string(secret);
  return {};
}

runtime::Result<void, platform::CredentialError> FakeCredentialStore::remove(std::string_view service,
                                                                             std::string_view user) {
  std::lock_guard lock(mutex_);
  Key key(service, user);
  if (auto failure = begin("remove", key)) return runtime::unexpected(*failure);
  // erase returns the number of entries removed, so 0 means the key wasn't there.
  if (entries_.erase(key) == 0) return runtime::unexpected(platform::CredentialError::missing_entry());
  return {};
}

void FakeCredentialStore::put(std::string_view service, std::string_view user, std::string secret) {
  std::lock_guard lock(mutex_);
  entries_[Key(service, user)] = std::move(secret);
}

std::optional<std::string> FakeCredentialStore::get(std::string_view service, std::string_view user) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(Key(service, user));
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

// Bound to the key, not the operation: read, write and remove of this entry all fail.
void FakeCredentialStore::fail(std::string_view service, std::string_view user, platform::CredentialError error) {
  std::lock_guard lock(mutex_);
  failures_[Key(service, user)] = std::move(error);
}

void FakeCredentialStore::fail_all(platform::CredentialError error) {
  std::lock_guard lock(mutex_);
  failure_for_all_ = std::move(error);
}

// Leaves the entries and the call log as they are.
void FakeCredentialStore::clear_failures() {
  std::lock_guard lock(mutex_);
  failures_.clear();
  failure_for_all_.reset();
}

std::vector<std::string> FakeCredentialStore::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::size_t FakeCredentialStore::calls_on_worker_threads() const {
  std::lock_guard lock(mutex_);
  return worker_calls_;
}

}  // namespace orvane::testkit
