/*
 * Turns each read, write and remove into a job for one worker thread, where libsecret's blocking
 * calls run in the order posted while the caller waits for a limited time. Names and secrets are
 * checked and copied before posting, since a job can outlive the call that posted it. On the
 * worker, an operation first takes hold of the session bus, then calls libsecret, then maps a
 * GError to a CredentialError. A timeout or the store's destruction cancels through the job's
 * GCancellable, and shared ownership keeps the worker and the outcome alive for a late job.
 */
#include "platform/credentials/secret_service_store.hpp"

#include <fmt/format.h>
#include <libsecret/secret.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace orvane::platform {
namespace {

using runtime::Result;
using runtime::unexpected;

// unique_ptr skips its deleter for null, so a call that set no error can be wrapped the same way.
struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct HashTableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct SecretValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
// Drops the list's reference on each item along with the nodes, so item pointers taken from the
// list are borrowed and end with it.
struct ObjectListFree {
  void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;
using ValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;
using ObjectListPtr = std::unique_ptr<GList, ObjectListFree>;
using CancellablePtr = std::shared_ptr<GCancellable>;

// The schema name and both attributes take part in matching, so changing any of them would leave
// entries stored earlier unfound.
const SecretSchema* credential_schema() {
  static const SecretSchema schema = {
      "org.quillmark.orvane2.Credential",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
  };
  return &schema;
}

// Owned copies: libsecret wants NUL-terminated attribute values.
struct EntryNames {
  std::string service;
  std::string user;
};

// Gives an error for an unusable name and nothing for a good one. A NUL must be refused because
// names go to libsecret through c_str(): "a", NUL, "b" would silently address the entry "a".
std::optional<CredentialError> check_name(std::string_view attribute, std::string_view value) {
  if (value.empty()) return CredentialError::invalid(std::string(attribute), "it is empty");
  if (value.find('\0') != std::string_view::npos) {
    return CredentialError::invalid(std::string(attribute), "it contains a NUL character");
  }
  return std::nullopt;
}

// The service is checked first, so when both names are bad the error is about the service.
Result<EntryNames, CredentialError> entry_names(std::string_view service, std::string_view user) {
  if (auto e = check_name("service", service)) return unexpected(*e);
  if (auto e = check_name("user", user)) return unexpected(*e);
  return EntryNames{std::string(service), std::string(user)};
}

bool is_utf8(std::string_view text) {
  // g_utf8_validate refuses NUL bytes inside the length; a secret with one is refused both ways alike.
  return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr) != FALSE;
}

// The library's own words, without the "GDBus.Error:<name>: " that remote errors carry.
std::string message_of(const GError& error) {
  if (error.message == nullptr) return "unknown error";
  // Stripping edits the message in place, and the caller's error is const, so it works on a copy.
  ErrorPtr copy(g_error_copy(&error));
  g_dbus_error_strip_remote_error(copy.get());
  return copy->message;
}

// Decides whether the store could not be reached or failed in some other way. The domain is
// compared along with the code, because GLib codes are numbered separately within each domain.
CredentialError classify(const GError& error) {
  const std::string message = message_of(error);
  if (error.domain == G_DBUS_ERROR) {
    switch (error.code) {
      // A collection that does not exist: the default keyring was never created (its prompt could not show).
      case G_DBUS_ERROR_UNKNOWN_METHOD:
      case G_DBUS_ERROR_UNKNOWN_OBJECT:
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_TIMEOUT:
      case G_DBUS_ERROR_TIMED_OUT:
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_ACCESS_DENIED:
      case G_DBUS_ERROR_AUTH_FAILED:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_FORK_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
        return CredentialError::store_inaccessible(message);
      default:
        break;
    }
  }
  if (error.domain == SECRET_ERROR && error.code == SECRET_ERROR_IS_LOCKED) {
    return CredentialError::store_inaccessible(message);
  }
  // Cancellation is how both the time limit and stop() end a call, so it counts as an unreachable
  // store.
  if (error.domain == G_IO_ERROR && (error.code == G_IO_ERROR_CANCELLED || error.code == G_IO_ERROR_CLOSED)) {
    return CredentialError::store_inaccessible(message);
  }
  return CredentialError::platform_failure(message);
}

// GLib's shared session-bus connection ends the process when the bus goes away unless told otherwise, and
// libsecret uses that same connection: take it first and keep it, so that a lost bus is only an error.
std::optional<CredentialError> hold_session_bus(GCancellable* cancellable) {
  static std::mutex mutex;
  static GDBusConnection* held = nullptr;
  // The held connection is shared by the workers of all stores in the process, so checking and
  // replacing it happens under one lock.
  std::lock_guard lock(mutex);
  if (held != nullptr && g_dbus_connection_is_closed(held) == FALSE) return std::nullopt;
  // A closed connection is of no more use: release our reference before asking for the bus again.
  if (held != nullptr) {
    g_object_unref(held);
    held = nullptr;
  }
  GError* raw = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable, &raw);
  ErrorPtr error(raw);
  if (bus == nullptr) {
    // Any failure to get the bus means there is no store to talk to, so the error is not passed
    // through classify().
    return CredentialError::store_inaccessible(error ? error->message : "no session bus");
  }
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  // The reference from g_bus_get_sync is kept here on purpose and released only once the
  // connection is found closed.
  held = bus;
  return std::nullopt;
}

AttributesPtr attributes(const EntryNames& names) {
  return AttributesPtr(secret_attributes_build(credential_schema(), "service", names.service.c_str(), "user",
                                               names.user.c_str(), nullptr));
}

// Returns the secret of the first item that is unlocked and has one loaded; several matches are
// not an error.
Result<std::string, CredentialError> read_secret(const EntryNames& names, GCancellable* cancellable) {
  if (auto e = hold_session_bus(cancellable)) return unexpected(*e);
  auto attrs = attributes(names);
  GError* raw = nullptr;
  // Locked items come back too, so that a locked keyring is told apart from a missing entry; the unlock it
  // asks for may prompt, which the caller's time limit bounds.
  auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS);
  ObjectListPtr items(secret_service_search_sync(nullptr, credential_schema(), attrs.get(), flags, cancellable, &raw));
  ErrorPtr error(raw);
  // Test the error before the list: the list is null both after a failure and when nothing
  // matched.
  if (error) return unexpected(classify(*error));
  if (!items) return unexpected(CredentialError::missing_entry());
  for (GList* node = items.get(); node != nullptr; node = node->next) {
    auto* item = static_cast<SecretItem*>(node->data);
    // Still locked although the search asked for an unlock, as when the prompt is dismissed.
    // Another match may lie in an open keyring, so go on.
    if (secret_item_get_locked(item) != FALSE) continue;
    ValuePtr value(secret_item_get_secret(item));
    if (!value) continue;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    std::string_view secret(bytes != nullptr ? bytes : "", bytes != nullptr ? length : 0);
    // Text that is not UTF-8 ends the search; later matches are not tried.
    if (!is_utf8(secret)) return unexpected(CredentialError::bad_text());
    // The bytes belong to value, so they are copied out before it is released.
    return std::string(secret);
  }
  // Something matched, but no item gave a secret. With two matches that are both locked, the loop
  // skips both and ends here, not at MissingEntry.
  return unexpected(CredentialError::store_inaccessible("the keyring holding the entry is locked"));
}

Result<void, CredentialError> write_secret(const EntryNames& names, const std::string& secret,
                                           GCancellable* cancellable) {
  if (auto e = hold_session_bus(cancellable)) return unexpected(*e);
  ValuePtr value(secret_value_new(secret.c_str(), static_cast<gssize>(secret.size()), "text/plain"));
  // The label is for people looking at their keyring; lookups go by the attributes alone.
  const std::string label = fmt::format("orvane2: {} ({})", names.service, names.user);
  GError* raw = nullptr;
  // An item with the same attributes in the collection is updated, which gives write() its
  // create-or-replace behaviour.
  gboolean stored = secret_password_store_binary_sync(credential_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                      value.get(), cancellable, &raw, "service",
                                                      names.service.c_str(), "user", names.user.c_str(), nullptr);
  ErrorPtr error(raw);
  if (error) return unexpected(classify(*error));
  if (stored == FALSE) return unexpected(CredentialError::store_inaccessible("the keyring refused to store the entry"));
  return {};
}

Result<void, CredentialError> remove_secret(const EntryNames& names, GCancellable* cancellable) {
  if (auto e = hold_session_bus(cancellable)) return unexpected(*e);
  GError* raw = nullptr;
  gboolean removed = secret_password_clear_sync(credential_schema(), cancellable, &raw, "service",
                                                names.service.c_str(), "user", names.user.c_str(), nullptr);
  ErrorPtr error(raw);
  if (error) return unexpected(classify(*error));
  // FALSE without an error means that nothing matched, which the interface reports as
  // MissingEntry.
  if (removed == FALSE) return unexpected(CredentialError::missing_entry());
  return {};
}

}  // namespace

// One thread that runs the store's calls in order. libsecret's blocking calls spin a main context of their
// own, so this thread never touches the GTK main context.
class SecretServiceWorker {
 public:
  using Job = std::function<void(GCancellable*)>;

  // The thread holds its own reference to the worker, so the object outlives the store if the
  // thread has to be detached. Dropping the store's pointer therefore does not end the loop; only
  // stop() does.
  static std::shared_ptr<SecretServiceWorker> start() {
    auto worker = std::make_shared<SecretServiceWorker>();
    worker->thread_ = std::thread([worker] { worker->run(); });
    return worker;
  }

  // Must not follow stop(): the loop no longer takes jobs then, and this one would not run.
  void post(Job job, CancellablePtr cancellable) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back({std::move(job), std::move(cancellable)});
    }
    wake_.notify_one();
  }

  // A call stuck past its time limit may still hold the thread; it is cancelled, and when it does not end
  // soon the thread is left to finish on its own (it owns what it uses).
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      for (auto& pending : queue_) g_cancellable_cancel(pending.cancellable.get());
      queue_.clear();
      // run() sets and clears current_ under the same mutex, so the running job's token cannot
      // vanish during this call.
      if (current_) g_cancellable_cancel(current_.get());
    }
    wake_.notify_all();
    std::unique_lock lock(mutex_);
    // The predicate also covers a thread that ended before the wait began.
    bool ended = exited_cv_.wait_for(lock, std::chrono::seconds(2), [this] { return exited_; });
    lock.unlock();
    if (ended) {
      // exited_ is set as the loop's last act, so this join is short.
      thread_.join();
    } else {
      thread_.detach();
    }
  }

 private:
  struct Pending {
    Job job;
    CancellablePtr cancellable;
  };

  // Holds the lock except while a job runs, so post() and stop() are not blocked by a slow
  // libsecret call.
  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Stopping wins over queued work: no further job starts once it is set.
      if (stopping_) break;
      Pending pending = std::move(queue_.front());
      queue_.pop_front();
      // Published before the lock is released, so stop() finds each unfinished job's token either
      // in the queue or here.
      current_ = pending.cancellable;
      lock.unlock();
      pending.job(pending.cancellable.get());
      lock.lock();
      current_.reset();
    }
    exited_ = true;
    exited_cv_.notify_all();
  }

  // Guards the queue, the current token and both flags. thread_ is outside it: run() does not
  // touch that field.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable exited_cv_;
  std::deque<Pending> queue_;
  // Token of the job now running, null between jobs.
  CancellablePtr current_;
  bool stopping_ = false;
  bool exited_ = false;
  std::thread thread_;
};

namespace {

// Runs `op` on the worker and waits for it at most `timeout`; the answer of a call that ran out of time is
// dropped when it finally comes.
template <class T, class Op>
Result<T, CredentialError> run_bounded(const std::shared_ptr<SecretServiceWorker>& worker,
                                       std::chrono::milliseconds timeout, Op op) {
  // Meeting point of caller and job, shared because either may finish last: after a timeout the
  // job still needs somewhere to put its result.
  struct Outcome {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<Result<T, CredentialError>> result;
  };
  auto outcome = std::make_shared<Outcome>();
  CancellablePtr cancellable(g_cancellable_new(), g_object_unref);
  worker->post(
      [outcome, op = std::move(op)](GCancellable* c) {
        // Runs without the outcome's mutex; holding it would keep the waiting caller from
        // returning when its time is up.
        auto result = op(c);
        {
          std::lock_guard lock(outcome->mutex);
          outcome->result.emplace(std::move(result));
        }
        outcome->done.notify_all();
      },
      cancellable);
  std::unique_lock lock(outcome->mutex);
  // The limit counts from posting and includes the wait behind earlier jobs: with 30 s, a job
  // queued behind one that takes 20 s has 10 s left.
  if (!outcome->done.wait_for(lock, timeout, [&] { return outcome->result.has_value(); })) {
    // A job still in the queue keeps its turn, but then runs with a token that is already
    // cancelled.
    g_cancellable_cancel(cancellable.get());
    // The milliseconds are shown as seconds without trailing zeros: 30000 gives "30 s" and 1500
    // gives "1.5 s".
    return unexpected(CredentialError::store_inaccessible(
        fmt::format("the Secret Service did not answer within {:g} s; a locked keyring may be waiting for its "
                    "password",
                    static_cast<double>(timeout.count()) / 1000.0)));
  }
  return std::move(*outcome->result);
}

}  // namespace

SecretServiceStore::SecretServiceStore(std::chrono::milliseconds call_timeout)
    : worker_(SecretServiceWorker::start()), call_timeout_(call_timeout) {}

// May block for up to two seconds while a cancelled call winds down.
SecretServiceStore::~SecretServiceStore() { worker_->stop(); }

Result<std::string, CredentialError> SecretServiceStore::read(std::string_view service, std::string_view user) {
  auto names = entry_names(service, user);
  if (!names) return unexpected(std::move(names).error());
  return run_bounded<std::string>(worker_, call_timeout_,
                                  [names = std::move(*names)](GCancellable* c) { return read_secret(names, c); });
}

Result<void, CredentialError> SecretServiceStore::write(std::string_view service, std::string_view user,
                                                        std::string_view secret) {
  auto names = entry_names(service, user);
  if (!names) return unexpected(std::move(names).error());
  // The same test that read_secret() applies, made before posting, so a secret that reading would
  // refuse is not stored.
  if (!is_utf8(secret)) return unexpected(CredentialError::bad_text());
  // The job gets its own copies, because the caller's views may be gone when it runs after a
  // timeout.
  return run_bounded<void>(worker_, call_timeout_,
                           [names = std::move(*names), secret = std::string(secret)](GCancellable* c) {
                             return write_secret(names, secret, c);
                           });
}

Result<void, CredentialError> SecretServiceStore::remove(std::string_view service, std::string_view user) {
  auto names = entry_names(service, user);
  if (!names) return unexpected(std::move(names).error());
  return run_bounded<void>(worker_, call_timeout_,
                           [names = std::move(*names)](GCancellable* c) { return remove_secret(names, c); });
}

CredentialStore& system_credential_store() {
  // Initialisation of a local static is thread-safe, so simultaneous first calls start one worker.
  // Its destructor stops that worker at normal process exit.
  static SecretServiceStore store;
  return store;
}

}  // namespace orvane::platform
