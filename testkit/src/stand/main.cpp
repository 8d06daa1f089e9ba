// orvane-stand: the stand of fakes for trying the app and for its end-to-end tests.
//
//   orvane-stand --dir DIR [--broker dxtrade|ibkr] [--source quic|websocket|quic-tunnel|broker] [--open-orders N]
//
// Prints "stand ready DIR/stand.json" once everything listens and the files are written, then runs until
// SIGTERM or SIGINT, or until its standard input closes when that is a pipe, a socket or a terminal (so a
// parent that dies takes the stand with it; /dev/null is not watched).
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <thread>

#include "stand/stand.hpp"

namespace {

bool stdin_is_watched() {
  struct stat st {};
  if (::fstat(STDIN_FILENO, &st) != 0) return false;
  return S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || ::isatty(STDIN_FILENO);
}

// Reads standard input away until it ends, then asks the process to stop.
void watch_stdin() {
  char buf[256];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::kill(::getpid(), SIGTERM);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace orvane::testkit::stand;
  auto options = parse_options(argc, argv);
  if (!options) {
    std::cerr << options.error() << "\n";
    return 2;
  }
  // Every thread started from here on leaves these two to sigwait below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  auto stand = Stand::start(*options);
  if (!stand) {
    std::cerr << "orvane-stand: " << stand.error() << "\n";
    return 1;
  }
  std::cout << "stand ready " << (*stand)->ready_file().string() << std::endl;
  if (stdin_is_watched()) std::thread(watch_stdin).detach();
  int signal = 0;
  sigwait(&stop_signals, &signal);
  (*stand)->stop();
  return 0;
}
