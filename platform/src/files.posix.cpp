#include "platform/files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "file_descriptor.posix.hpp"

namespace orvane::platform {
namespace {

using runtime::Result;
using runtime::unexpected;

std::filesystem::path follow_link(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_symlink(path, ec)) return path;
  auto target = std::filesystem::weakly_canonical(path, ec);
  return ec ? path : target;
}

std::filesystem::path temporary_name(const std::filesystem::path& target) {
  static std::atomic<unsigned> counter{0};
  auto name = target.filename().string();
  return target.parent_path() / fmt::format(".{}.tmp-{}-{}", name, ::getpid(), counter.fetch_add(1));
}

}  // namespace

Result<std::string, std::string> read_file(const std::filesystem::path& path) {
  FileDescriptor fd(open_retrying(path.c_str(), O_RDONLY));
  if (!fd.valid()) return unexpected(os_error(errno));
  std::string contents;
  char buffer[16384];
  while (true) {
    ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return unexpected(os_error(errno));
    }
    if (got == 0) break;
    contents.append(buffer, static_cast<std::size_t>(got));
  }
  return contents;
}

Result<void, std::string> replace_file(const std::filesystem::path& path, std::string_view contents) {
  const std::filesystem::path target = follow_link(path);
  const std::filesystem::path temporary = temporary_name(target);

  FileDescriptor fd(open_retrying(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666));
  if (!fd.valid()) return unexpected(os_error(errno));
  auto fail = [&](int error) -> Result<void, std::string> {
    ::unlink(temporary.c_str());
    return unexpected(os_error(error));
  };

  struct stat existing{};
  if (::stat(target.c_str(), &existing) == 0 && ::fchmod(fd.get(), existing.st_mode & 07777) != 0) {
    return fail(errno);
  }
  if (auto written = write_all(fd.get(), contents); !written) {
    ::unlink(temporary.c_str());
    return written;
  }
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (fd.close() != 0) return fail(errno);
  if (::rename(temporary.c_str(), target.c_str()) != 0) return fail(errno);

  // Makes the rename itself durable; the new contents are already safe, so a failure here is not reported.
  auto folder = target.parent_path();
  FileDescriptor dir(open_retrying(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY));
  if (dir.valid()) ::fsync(dir.get());
  return {};
}

Result<void, std::string> append_to_file(const std::filesystem::path& path, std::string_view data) {
  FileDescriptor fd(open_retrying(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644));
  if (!fd.valid()) return unexpected(os_error(errno));
  return write_all(fd.get(), data);
}

}  // namespace orvane::platform
