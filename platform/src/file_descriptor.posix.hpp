#pragma once
// A POSIX file descriptor's owner, and the calls on it that retry when a signal interrupts them.
#include <sys/types.h>

#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace orvane::platform {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor();
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // close() reports write-back errors some file systems only detect then.
  int close();

 private:
  int fd_;
};

std::string os_error(int error);

// open(2) with O_CLOEXEC, again after EINTR.
int open_retrying(const char* path, int flags, mode_t mode = 0);

// The whole buffer in as few write calls as the kernel allows; the first failure other than EINTR ends it.
runtime::Result<void, std::string> write_all(int fd, std::string_view data);

}  // namespace orvane::platform
