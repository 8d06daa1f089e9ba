#include "testkit/inherited_descriptors.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

extern char** environ;

namespace orvane::testkit {

// posix_spawn may return before the kernel has closed what was close-on-exec, so the child (cat) first echoes a
// byte: by then it runs the new program, with only what it inherited.
std::set<std::string> inherited_descriptors() {
  int input[2];
  int output[2];
  if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2 failed";
    return {};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  posix_spawn_file_actions_adddup2(&actions, output[1], 1);
  char cat[] = "/bin/cat";
  char* argv[] = {cat, nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, cat, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(input[0]);
  ::close(output[1]);
  std::set<std::string> held;
  char echoed = 0;
  if (spawned != 0) {
    ADD_FAILURE() << "posix_spawn failed: " << spawned;
  } else if (::write(input[1], "x", 1) != 1 || ::read(output[0], &echoed, 1) != 1) {
    ADD_FAILURE() << "the child did not echo";
  } else {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
      const std::string fd = entry.path().filename().string();
      if (std::stoi(fd) <= 2) continue;
      std::error_code ec;
      held.insert(fd + " -> " + std::filesystem::read_symlink(entry.path(), ec).string());
    }
  }
  ::close(input[1]);  // the child reads to the end, and ends
  if (spawned == 0) ::waitpid(pid, nullptr, 0);
  ::close(output[0]);
  return held;
}

}  // namespace orvane::testkit
