#include "platform/files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <optional>
#include <string>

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

// ".{target's name}.tmp-{pid}-{counter}": the writer's process id lets a later save tell a crash's leftover
// from a save still running in another process.
std::filesystem::path temporary_name(const std::filesystem::path& target) {
  static std::atomic<unsigned> counter{0};
  auto name = target.filename().string();
  return target.parent_path() / fmt::format(".{}.tmp-{}-{}", name, ::getpid(), counter.fetch_add(1));
}

// The writer's process id when `file_name` is one of our temporary names for `target_name`.
std::optional<pid_t> temporary_writer(std::string_view file_name, std::string_view target_name) {
  const std::string prefix = fmt::format(".{}.tmp-", target_name);
  if (!file_name.starts_with(prefix)) return std::nullopt;
  std::string_view rest = file_name.substr(prefix.size());
  const auto dash = rest.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash + 1 == rest.size()) return std::nullopt;
  pid_t pid = 0;
  const auto [pid_end, pid_error] = std::from_chars(rest.data(), rest.data() + dash, pid);
  if (pid_error != std::errc() || pid_end != rest.data() + dash || pid <= 0) return std::nullopt;
  const std::string_view counter = rest.substr(dash + 1);
  unsigned ignored = 0;
  const auto [counter_end, counter_error] = std::from_chars(counter.data(), counter.data() + counter.size(), ignored);
  if (counter_error != std::errc() || counter_end != counter.data() + counter.size()) return std::nullopt;
  return pid;
}

// A save that crashed between creating its temporary file and the rename left the file behind. Only regular
// files of our naming, for this target, whose writer is gone are removed: a save running in another process
// (or another thread of ours) keeps its file. A reused process id keeps a leftover until a later save.
void remove_stale_temporaries(const std::filesystem::path& target) {
  const auto folder = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
  const std::string target_name = target.filename().string();
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const auto writer = temporary_writer(it->path().filename().string(), target_name);
    if (!writer || *writer == ::getpid()) continue;
    std::error_code status_ec;
    if (it->symlink_status(status_ec).type() != std::filesystem::file_type::regular) continue;
    if (::kill(*writer, 0) == 0 || errno != ESRCH) continue;
    std::error_code ignored;
    std::filesystem::remove(it->path(), ignored);
  }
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
  remove_stale_temporaries(target);
  return {};
}

Result<void, std::string> append_to_file(const std::filesystem::path& path, std::string_view data) {
  FileDescriptor fd(open_retrying(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644));
  if (!fd.valid()) return unexpected(os_error(errno));
  return write_all(fd.get(), data);
}

}  // namespace orvane::platform
