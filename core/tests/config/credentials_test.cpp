/*
 * Tests loading and saving of the broker login and the lookup of the L2 API key, all against an
 * in-memory credential store. Each test first puts entries or failures into the store, then calls
 * the function and checks its answer, and often also the store's contents or call log. The log is
 * what proves the order of operations and that a failure stops the ones after it. Error texts are
 * compared word for word, since they carry the hints shown to the user.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "core/config/credentials.hpp"
#include "testkit/fake_credential_store.hpp"

namespace orvane::core {
namespace {

using platform::CredentialError;
using testkit::FakeCredentialStore;

// Ends the message when no username is stored; a missing password gets no such hint.
constexpr const char* kMissingHint = "No credentials saved. Open Settings and enter your broker username/password.";

TEST(LoadCredentials, AnswersBothAsStoredEmptyIncluded) {
  FakeCredentialStore store;
  store.put("orvane", "username", "trader");
  // An empty password is a stored value, not a missing entry, so the load must succeed.
  store.put("orvane", "password", "");
  auto login = load_credentials(store);
  ASSERT_TRUE(login) << login.error().to_string();
  EXPECT_EQ(*login, (BrokerLogin{"trader", ""}));
}

// A way to prepare the store, with the error it must lead to.
struct LoadFailureCase {
  const char* name;
  std::function<void(FakeCredentialStore&)> arrange;
  std::string text;
  // Whether the load got as far as asking for the password; false when the username already
  // failed.
  bool password_read;
};

class LoadCredentialsFails : public ::testing::TestWithParam<LoadFailureCase> {};

TEST_P(LoadCredentialsFails, Case) {
  FakeCredentialStore store;
  GetParam().arrange(store);
  auto login = load_credentials(store);
  ASSERT_FALSE(login);
  EXPECT_EQ(login.error().to_string(), GetParam().text);
  const auto calls = store.calls();
  // The log has one line per operation, so this finds out whether the password entry was read at
  // all.
  const bool password_read = std::find(calls.begin(), calls.end(), "read orvane/password") != calls.end();
  EXPECT_EQ(password_read, GetParam().password_read);
}

// The message tells which step failed: the username gives "Failed to load credentials" plus a hint
// that depends on the error, the password gives "Failed to load password from keyring" without
// one.
INSTANTIATE_TEST_SUITE_P(
    Kinds, LoadCredentialsFails,
    ::testing::Values(
        LoadFailureCase{"NothingStored", [](FakeCredentialStore&) {},
                        std::string("config error: Failed to load credentials: No matching entry found in secure "
                                    "storage — ") + kMissingHint,
                        false},
        LoadFailureCase{"PasswordMissing",
                        [](FakeCredentialStore& s) { s.put("orvane", "username", "trader"); },
                        "config error: Failed to load password from keyring: No matching entry found in secure storage",
                        true},
        LoadFailureCase{"OtherFailure",
                        [](FakeCredentialStore& s) {
                          s.fail_all(CredentialError::platform_failure("D-Bus said no"));
                        },
                        "config error: Failed to load credentials: Platform secure storage failure: D-Bus said no — "
                        "Check that your OS keyring service is running.",
                        false},
        LoadFailureCase{"PasswordUnreadable",
                        [](FakeCredentialStore& s) {
                          s.put("orvane", "username", "trader");
                          // Only this entry fails, so the username is read normally and the error
                          // comes from the second step.
                          s.fail("orvane", "password", CredentialError::bad_text());
                        },
                        "config error: Failed to load password from keyring: Data is not UTF-8 encoded", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LoadCredentials, InaccessibleStoreGetsTheKeyringHint) {
  FakeCredentialStore store;
  store.fail_all(CredentialError::store_inaccessible("no session bus"));
  auto login = load_credentials(store);
  ASSERT_FALSE(login);
  const std::string prefix =
      "config error: Failed to load credentials: Couldn't access platform secure storage: no session bus — "
      "No keyring backend available.";
  // Only the start is compared; the hint may go on after "available."
  EXPECT_EQ(login.error().to_string().rfind(prefix, 0), 0u) << login.error().to_string();
}

TEST(SaveCredentials, UsernameFirstThenPassword) {
  FakeCredentialStore store;
  ASSERT_TRUE(save_credentials(store, "trader", ""));
  // The log fixes both the order and that nothing else happens, such as a read before the write.
  EXPECT_EQ(store.calls(), (std::vector<std::string>{"write orvane/username", "write orvane/password"}));
  EXPECT_EQ(store.get("orvane", "username"), "trader");
  // An empty password is written as an entry, not skipped.
  EXPECT_EQ(store.get("orvane", "password"), "");
}

TEST(SaveCredentials, UsernameFailureWritesNoPassword) {
  FakeCredentialStore store;
  store.put("orvane", "password", "old");
  // Only the username write fails, and it comes first, so the password must keep its old value.
  store.fail("orvane", "username", CredentialError::store_inaccessible("locked"));
  auto saved = save_credentials(store, "new-user", "new-pw");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().to_string(),
            "config error: Failed to save username to keyring: Couldn't access platform secure storage: locked");
  EXPECT_EQ(store.get("orvane", "password"), "old");
}

TEST(SaveCredentials, PasswordFailureKeepsTheNewUsernameAndTheOldPassword) {
  FakeCredentialStore store;
  store.put("orvane", "username", "old-user");
  store.put("orvane", "password", "old-pw");
  // Here the first write has already succeeded when the second fails. The username is not rolled
  // back, so the store ends with new-user and old-pw.
  store.fail("orvane", "password", CredentialError::too_long("password", 1280));
  auto saved = save_credentials(store, "new-user", "new-pw");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().to_string(),
            "config error: Failed to save password to keyring: Attribute 'password' is longer than platform limit "
            "of 1280 chars");
  EXPECT_EQ(store.get("orvane", "username"), "new-user");
  EXPECT_EQ(store.get("orvane", "password"), "old-pw");
}

// A prepared store and the key it must yield.
struct ApiKeyCase {
  const char* name;
  std::function<void(FakeCredentialStore&)> arrange;
  // nullopt means that no key was found; an empty string is a key that was found and is empty.
  std::optional<std::string> expected;
};

class LoadL2ApiKey : public ::testing::TestWithParam<ApiKeyCase> {};

TEST_P(LoadL2ApiKey, Case) {
  FakeCredentialStore store;
  GetParam().arrange(store);
  EXPECT_EQ(load_l2_api_key(store), GetParam().expected);
  // The lookup must not copy a fallback key to the primary entry or change the store in any other
  // way.
  for (const auto& call : store.calls()) EXPECT_EQ(call.rfind("read ", 0), 0u) << "only ever reads: " << call;
}

INSTANTIATE_TEST_SUITE_P(
    Entries, LoadL2ApiKey,
    ::testing::Values(
        ApiKeyCase{"Neither", [](FakeCredentialStore&) {}, std::nullopt},
        ApiKeyCase{"Primary",
                   [](FakeCredentialStore& s) {
                     // Both entries exist, so k1 shows that the first one takes precedence.
                     s.put("orvane2-l2", "api-key", "k1");
                     s.put("quillmark-depthscope-gui", "api-key", "k2");
                   },
                   "k1"},
        ApiKeyCase{"EmptyPrimaryStillWins",
                   [](FakeCredentialStore& s) {
                     // Being stored is what counts, so the empty primary is the answer and k2 is
                     // not used.
                     s.put("orvane2-l2", "api-key", "");
                     s.put("quillmark-depthscope-gui", "api-key", "k2");
                   },
                   ""},
        ApiKeyCase{"Fallback", [](FakeCredentialStore& s) { s.put("quillmark-depthscope-gui", "api-key", "k2"); },
                   "k2"},
        ApiKeyCase{"FallbackAfterAnyFailure",
                   [](FakeCredentialStore& s) {
                     // The failure wins over the value stored for the same entry, and a platform
                     // error leads to the fallback just as a missing entry does.
                     s.fail("orvane2-l2", "api-key", CredentialError::platform_failure("x"));
                     s.put("orvane2-l2", "api-key", "unreachable");
                     s.put("quillmark-depthscope-gui", "api-key", "k2");
                   },
                   "k2"},
        ApiKeyCase{"StoreDown",
                   [](FakeCredentialStore& s) { s.fail_all(CredentialError::store_inaccessible("x")); },
                   std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvane::core
