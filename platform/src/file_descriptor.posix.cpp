/*
 * Carries out the descriptor owner's closing and the retry loops for opening and writing, with
 * failures turned into the system's message text.
 */
#include "file_descriptor.posix.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace orvane::platform {

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

int FileDescriptor::close() {
  const int result = ::close(fd_);
  // Cleared even when close fails, so the destructor cannot close a number the kernel may have
  // given out again.
  fd_ = -1;
  return result;
}

std::string os_error(int error) { return std::system_category().message(error); }

int open_retrying(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

runtime::Result<void, std::string> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return runtime::unexpected(os_error(errno));
    }
    // A short write is no error: with 4 of 10 bytes taken, the loop goes on with the other 6.
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace orvane::platform
