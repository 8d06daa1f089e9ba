#include "stand/private_keyring.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include "platform/credentials/secret_service_store.hpp"

namespace orvane::testkit::stand {

namespace fs = std::filesystem;

namespace {

// A bus with no service folders: nothing is started on demand, so the only Secret Service on it is ours.
constexpr const char* kBusConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path={}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

std::string random_text(std::size_t n) {
  std::random_device rd;
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(kDigits[rd() % 36]);
  return out;
}

// Starts `argv` with exactly `env`, standard input from `in_fd` (or /dev/null), standard output to `out_fd`
// (or the log), standard error to the log. The child gets SIGTERM when the stand's thread that made it ends.
int spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, int in_fd, int out_fd,
          const fs::path& log) {
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  if (const char* path = std::getenv("PATH")) env_text.push_back(std::string("PATH=") + path);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) ::_exit(127);
  const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ::dup2(in_fd >= 0 ? in_fd : null_fd, STDIN_FILENO);
  ::dup2(out_fd >= 0 ? out_fd : log_fd, STDOUT_FILENO);
  ::dup2(log_fd, STDERR_FILENO);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  ::execvpe(args[0], args.data(), envp.data());
  ::_exit(127);
}

void end_child(int& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

}  // namespace

runtime::Result<std::unique_ptr<PrivateKeyring>, std::string> PrivateKeyring::start(
    const std::map<std::string, std::string>& env, const fs::path& log) {
  std::unique_ptr<PrivateKeyring> k(new PrivateKeyring());
  const fs::path runtime_dir = env.at("XDG_RUNTIME_DIR");
  const fs::path socket = runtime_dir / "bus";
  const fs::path config = runtime_dir / "bus.conf";
  std::error_code ec;
  fs::remove(socket, ec);
  {
    std::ofstream out(config);
    out << fmt::format(kBusConfig, socket.string());
    if (!out) return runtime::unexpected(fmt::format("cannot write {}", config.string()));
  }

  int address_pipe[2];
  if (::pipe2(address_pipe, O_CLOEXEC) != 0) return runtime::unexpected(std::string("pipe failed"));
  k->bus_pid_ =
      spawn({"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--nopidfile", "--print-address=1"}, env,
            -1, address_pipe[1], log);
  ::close(address_pipe[1]);
  std::string address;
  char c = 0;
  while (::read(address_pipe[0], &c, 1) == 1 && c != '\n') address.push_back(c);
  ::close(address_pipe[0]);
  if (address.empty())
    return runtime::unexpected(fmt::format("the private session bus did not start (see {})", log.string()));
  k->bus_address_ = address;

  // A stand run before on the same folder left its keyring there, locked with a password nobody knows any
  // more: the daemon would not unlock it with this run's, and every store would fail. What it holds cannot be
  // read by anyone, and the stand stores its entries afresh, so the keyring starts anew.
  fs::remove_all(fs::path(env.at("XDG_DATA_HOME")) / "keyrings", ec);
  if (ec) return runtime::unexpected(fmt::format("cannot clear the previous keyring: {}", ec.message()));

  auto keyring_env = env;
  keyring_env["DBUS_SESSION_BUS_ADDRESS"] = address;
  int password_pipe[2];
  if (::pipe2(password_pipe, O_CLOEXEC) != 0) return runtime::unexpected(std::string("pipe failed"));
  k->keyring_pid_ = spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, keyring_env,
                          password_pipe[0], -1, log);
  ::close(password_pipe[0]);
  const std::string password = random_text(24);
  const bool written =
      ::write(password_pipe[1], password.data(), password.size()) == static_cast<ssize_t>(password.size());
  ::close(password_pipe[1]);
  if (!written) return runtime::unexpected(fmt::format("the keyring did not start (see {})", log.string()));
  return k;
}

PrivateKeyring::~PrivateKeyring() {
  end_child(keyring_pid_);
  end_child(bus_pid_);
}

runtime::Result<void, std::string> PrivateKeyring::store(
    const std::map<std::pair<std::string, std::string>, std::string>& entries) {
  // The process's credential store talks to the session bus named here.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_address_.c_str(), 1);
  platform::SecretServiceStore store(std::chrono::seconds(5));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (const auto& [entry, secret] : entries) {
    for (;;) {
      auto w = store.write(entry.first, entry.second, secret);
      if (w) break;
      if (std::chrono::steady_clock::now() > deadline) {
        return runtime::unexpected(
            fmt::format("cannot store {}/{} in the private keyring: {}", entry.first, entry.second, w.error().text()));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  return {};
}

}  // namespace orvane::testkit::stand
