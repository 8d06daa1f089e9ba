// Against a real Secret Service. Run only through scripts/with-keyring (ctest does), which provides a private
// session bus; without it every test here skips, so a developer's own keyring is never touched.
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/config/credentials.hpp"
#include "platform/credentials/secret_service_store.hpp"

namespace orvane::platform {
namespace {

using namespace std::chrono_literals;

void require_mode(std::string_view mode) {
  const char* actual = std::getenv("ORVANE_KEYRING_TEST");
  if (actual == nullptr || actual != mode) GTEST_SKIP() << "needs scripts/with-keyring in mode " << mode;
}

// Entries of this test only, so that a run never collides with real ones.
constexpr std::string_view kService = "orvane-keyring-test";

TEST(KeyringLive, RoundTripOverwriteAndRemove) {
  require_mode("live");
  SecretServiceStore store(10s);
  ASSERT_TRUE(store.write(kService, "user", "first")) << store.write(kService, "user", "first").error().text();
  EXPECT_EQ(store.read(kService, "user").value_or("?"), "first");
  // The second write to the same service and user must replace the first value, and text outside
  // ASCII must come back byte for byte.
  ASSERT_TRUE(store.write(kService, "user", "second — ✓"));
  EXPECT_EQ(store.read(kService, "user").value_or("?"), "second — ✓");
  ASSERT_TRUE(store.write(kService, "user", ""));
  EXPECT_EQ(store.read(kService, "user").value_or("?"), "") << "an empty secret is a secret";

  ASSERT_TRUE(store.remove(kService, "user"));
  auto gone = store.read(kService, "user");
  ASSERT_FALSE(gone);
  // Once removed, the entry must look as if it had never been written: a missing entry, not a
  // store failure.
  EXPECT_EQ(gone.error().kind(), CredentialErrorKind::MissingEntry);
  EXPECT_EQ(gone.error().text(), "No matching entry found in secure storage");
}

TEST(KeyringLive, MissingEntries) {
  require_mode("live");
  SecretServiceStore store(10s);
  auto read = store.read(kService, "never-written");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), CredentialErrorKind::MissingEntry);
  // Removing what isn't there is an error too, so a caller that only wants the entry gone has to
  // accept MissingEntry.
  auto removed = store.remove(kService, "never-written");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().kind(), CredentialErrorKind::MissingEntry);
}

// The three entries overlap on purpose: two share the user and two share the service. A lookup
// that ignored either half of the key would return a neighbour's secret.
TEST(KeyringLive, EntriesAreKeyedByServiceAndUser) {
  require_mode("live");
  SecretServiceStore store(10s);
  ASSERT_TRUE(store.write(kService, "a", "service a"));
  ASSERT_TRUE(store.write("orvane-keyring-test-2", "a", "service 2 a"));
  ASSERT_TRUE(store.write(kService, "b", "service b"));
  EXPECT_EQ(store.read(kService, "a").value_or("?"), "service a");
  EXPECT_EQ(store.read("orvane-keyring-test-2", "a").value_or("?"), "service 2 a");
  EXPECT_EQ(store.read(kService, "b").value_or("?"), "service b");
}

TEST(KeyringLive, BrokerLoginAndApiKeyWithItsFallback) {
  require_mode("live");
  SecretServiceStore store(10s);
  // Expects a keyring without a saved login, so this has to run before save_credentials below. The
  // message joins the store's own text with a hint for the user.
  auto none = core::load_credentials(store);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(),
            "config error: Failed to load credentials: No matching entry found in secure storage — No credentials "
            "saved. Open Settings and enter your broker username/password.");

  // The space and the quote in the password show that it is stored without quoting or trimming.
  ASSERT_TRUE(core::save_credentials(store, "trader", "pa ss\"word"));
  auto login = core::load_credentials(store);
  ASSERT_TRUE(login) << login.error().to_string();
  EXPECT_EQ(*login, (core::BrokerLogin{"trader", "pa ss\"word"}));

  // Walks the key lookup through its states: no entry at all, only the fallback entry, an empty
  // main entry beside the fallback, and the fallback alone again. Each step builds on the entries
  // left by the one before.
  EXPECT_EQ(core::load_l2_api_key(store), std::nullopt);
  ASSERT_TRUE(store.write("quillmark-depthscope-gui", "api-key", "fallback-key"));
  EXPECT_EQ(core::load_l2_api_key(store), "fallback-key");
  ASSERT_TRUE(store.write("orvane2-l2", "api-key", ""));
  EXPECT_EQ(core::load_l2_api_key(store), "") << "an empty key in the entry wins over the fallback";
  ASSERT_TRUE(store.remove("orvane2-l2", "api-key"));
  EXPECT_EQ(core::load_l2_api_key(store), "fallback-key");
}

// Locks the default collection behind the store's back; nothing in a headless session can unlock it again.
void lock_default_collection() {
  GError* error = nullptr;
  // Loads the collections along with the service.
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
  ASSERT_NE(service, nullptr) << error->message;
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  // An alias without a collection yields null and no error, hence the second message.
  ASSERT_NE(collection, nullptr) << (error ? error->message : "no default collection");
  // A one-element list on the stack, so it needs no freeing. The list returned in locked is owned
  // here, and so are the references to its objects.
  GList objects{collection, nullptr, nullptr};
  GList* locked = nullptr;
  // The return value is the number of objects locked, so 1 means that the default collection was
  // locked.
  EXPECT_EQ(secret_service_lock_sync(service, &objects, nullptr, &locked, &error), 1) << (error ? error->message : "");
  g_list_free_full(locked, g_object_unref);
  g_object_unref(collection);
  g_object_unref(service);
}

TEST(KeyringLocked, IsAnInaccessibleStoreNotAMissingEntry) {
  require_mode("live");
  SecretServiceStore store(10s);
  // The entry has to be written before the lock, since the test is about a secret that exists but
  // can't be read.
  ASSERT_TRUE(store.write(kService, "user", "secret"));
  lock_default_collection();

  auto read = store.read(kService, "user");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), CredentialErrorKind::StoreInaccessible) << read.error().text();
  // The user is new here, so creating an entry fails on a locked collection just as reading one
  // does.
  auto written = store.write(kService, "other", "secret");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), CredentialErrorKind::StoreInaccessible) << written.error().text();

  // The lock shows only where an entry matches. This login has none, so the answer is still a
  // missing entry, which holds only in a keyring where no login was saved before.
  auto login = core::load_credentials(store);
  ASSERT_FALSE(login);
  EXPECT_NE(login.error().to_string().find("No matching entry"), std::string::npos)
      << "nothing of the login was ever stored: " << login.error().to_string();
}

TEST(KeyringNoService, EveryCallIsAnInaccessibleStore) {
  require_mode("no-secret-service");
  SecretServiceStore store(10s);
  auto read = store.read(kService, "user");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), CredentialErrorKind::StoreInaccessible);
  // rfind with position 0 looks only at the start, so this is a prefix check; the rest of the text
  // is left open.
  EXPECT_EQ(read.error().text().rfind("Couldn't access platform secure storage: ", 0), 0u) << read.error().text();
  EXPECT_EQ(store.write(kService, "user", "x").error().kind(), CredentialErrorKind::StoreInaccessible);
  EXPECT_EQ(store.remove(kService, "user").error().kind(), CredentialErrorKind::StoreInaccessible);

  auto login = core::load_credentials(store);
  ASSERT_FALSE(login);
  const std::string text = login.error().to_string();
  EXPECT_EQ(text.rfind("config error: Failed to load credentials: Couldn't access platform secure storage: ", 0), 0u)
      << text;
  // The hint differs from the one for a missing entry: it speaks of the backend and doesn't ask
  // for a username and password.
  EXPECT_NE(text.find(" — No keyring backend available."), std::string::npos) << text;
  // Unlike the login, the key lookup has no error to return, so an unreachable store looks the
  // same as a missing key.
  EXPECT_EQ(core::load_l2_api_key(store), std::nullopt);
}

// Here there isn't even a bus to connect to, and the caller must get the same kind of error as
// when the bus lacks the service.
TEST(KeyringNoBus, EveryCallIsAnInaccessibleStore) {
  require_mode("no-session-bus");
  SecretServiceStore store(10s);
  auto read = store.read(kService, "user");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), CredentialErrorKind::StoreInaccessible) << read.error().text();
  EXPECT_EQ(store.write(kService, "user", "x").error().kind(), CredentialErrorKind::StoreInaccessible);
}

// Owns the Secret Service's name on the bus and never answers a call: the worst a hung keyring can do.
class SilentSecretService {
 public:
  SilentSecretService() {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    EXPECT_NE(address, nullptr);
    // Opens a connection of its own instead of the shared one that g_bus_get_sync hands out, so
    // the filter and the later close don't affect other bus users in this process.
    connection_ = g_dbus_connection_new_for_address_sync(
        address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    EXPECT_NE(connection_, nullptr);
    g_dbus_connection_set_exit_on_close(connection_, FALSE);
    // The filter is in place before the name is requested, so no call to that name can arrive
    // unfiltered.
    g_dbus_connection_add_filter(connection_, &swallow_calls, nullptr, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.secrets", 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    EXPECT_NE(reply, nullptr) << (error ? error->message : "");
    if (reply != nullptr) g_variant_unref(reply);
  }
  ~SilentSecretService() {
    // Closing the connection also makes the bus release the name.
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }

 private:
  // Drops incoming method calls without a reply, so the caller waits until its own time limit.
  // Other messages pass, among them the bus's reply to RequestName, which the constructor waits
  // for. A filter owns the message it is given: it must either return it or, when returning null,
  // release it.
  static GDBusMessage* swallow_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
      g_object_unref(message);
      return nullptr;
    }
    return message;
  }

  GDBusConnection* connection_ = nullptr;
};

TEST(KeyringSilentService, CallsEndAtTheirTimeLimit) {
  require_mode("no-secret-service");
  // Declared before the store, so it is destroyed after it and holds the name for the store's
  // whole life.
  SilentSecretService silent;
  SecretServiceStore store(1s);
  // The second round shows that a call that ran into its limit leaves the store able to fail the
  // same way again, without hanging.
  for (int i = 0; i < 2; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto read = store.read(kService, "user");
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), CredentialErrorKind::StoreInaccessible);
    EXPECT_NE(read.error().text().find("did not answer within 1 s"), std::string::npos) << read.error().text();
    // Five seconds leaves room for a slow machine above the store's limit of one second, but still
    // catches a call that ignores it.
    EXPECT_LT(took, 5s);
  }
  auto written = store.write(kService, "user", "x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), CredentialErrorKind::StoreInaccessible);
}

}  // namespace
}  // namespace orvane::platform
