#pragma once
// A throw-away Secret Service for the stand's app: a private session bus and an unlocked gnome-keyring on it,
// both children of the stand (they end with it, also when it is killed), their files in the app's home. The
// stand stores there the logins the app reads from its credential store, so nothing touches the user's own
// keyring. The keyring's password is drawn at random and never written anywhere.
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "runtime/result.hpp"

namespace orvane::testkit::stand {

class PrivateKeyring {
 public:
  // `env` is the app's environment (HOME, XDG_*); the bus socket goes into its XDG_RUNTIME_DIR and the
  // daemons' output into `log`.
  static runtime::Result<std::unique_ptr<PrivateKeyring>, std::string> start(
      const std::map<std::string, std::string>& env, const std::filesystem::path& log);
  ~PrivateKeyring();
  PrivateKeyring(const PrivateKeyring&) = delete;
  PrivateKeyring& operator=(const PrivateKeyring&) = delete;

  const std::string& bus_address() const { return bus_address_; }

  // Stores the entries through the app's own credential store, on this bus; waits (bounded) for the
  // keyring to come up on the bus first.
  runtime::Result<void, std::string> store(const std::map<std::pair<std::string, std::string>, std::string>& entries);

 private:
  PrivateKeyring() = default;
  int bus_pid_ = -1;
  int keyring_pid_ = -1;
  std::string bus_address_;
};

}  // namespace orvane::testkit::stand
