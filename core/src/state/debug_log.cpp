/*
 * Writes time-stamped lines to standard error and, once init_debug_log has stored a path, to a log
 * file as well. debug_log drops its message while the switch is off; debug_log_line skips that
 * check, and both end in write_debug_line. The switch is atomic and the path has its own mutex, so
 * lines may be logged while another thread toggles or sets up the log. The environment check is
 * separate and does not touch the switch.
 */
#include "core/state/debug_log.hpp"

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "core/json/text_writer.hpp"
#include "platform/files.hpp"
#include "platform/standard_error.hpp"

namespace orvane::core {
namespace {

std::atomic<bool> g_enabled{false};

std::mutex g_path_mutex;
std::optional<std::filesystem::path> g_path;  // guarded by g_path_mutex

void write_debug_line(std::string_view message) {
  const std::string line = format_debug_line(std::chrono::system_clock::now(), message);
  platform::write_standard_error(line);
  std::optional<std::filesystem::path> path;
  {
    // Only the copy is made under the lock; the file append runs after it is released, so slow
    // disk writes do not hold up other users of the path.
    std::lock_guard lock(g_path_mutex);
    path = g_path;
  }
  // A log file that cannot be written loses the line there; standard error still has it.
  if (path) (void)platform::append_to_file(*path, line);
}

}  // namespace

void debug_log(std::string_view message) {
  if (!g_enabled.load(std::memory_order_relaxed)) return;
  write_debug_line(message);
}

void debug_log_line(std::string_view message) { write_debug_line(message); }

void init_debug_log(const std::filesystem::path& path, bool enabled) {
  platform::ignore_broken_pipe();
  if (const auto parent = path.parent_path(); !parent.empty()) {
    // A failure to create the directory is dropped here, so setup carries on and the path is
    // stored regardless.
    std::error_code ignored;
    std::filesystem::create_directories(parent, ignored);
  }
  {
    std::lock_guard lock(g_path_mutex);
    g_path = path;
  }
  // Stored after the path, so a message let through by this switch finds the path already set.
  g_enabled.store(enabled);
}

bool debug_log_enabled() { return g_enabled.load(); }

bool toggle_debug_log_enabled() {
  bool old = g_enabled.load();
  // A failed exchange reloads old, so each retry negates the current value and concurrent toggles
  // are not lost. The caller gets the state before the flip: false means logging has just been
  // turned on.
  while (!g_enabled.compare_exchange_weak(old, !old)) {
  }
  return old;
}

std::optional<std::filesystem::path> debug_log_path() {
  std::lock_guard lock(g_path_mutex);
  return g_path;
}

bool debug_env_enabled() {
  const char* value = std::getenv("ORVANE_DEBUG");
  // The value is not interpreted: ORVANE_DEBUG=0 enables just as 1 does.
  return value != nullptr && json::is_valid_utf8(value);
}

bool is_debug_enabled() {
  // Evaluated on the first call only; later changes to the environment have no effect.
  static const bool gate = debug_env_enabled();
  return gate;
}

std::string format_debug_line(std::chrono::system_clock::time_point when, std::string_view message) {
  using namespace std::chrono;
  const auto since_epoch = when.time_since_epoch();
  auto secs = duration_cast<seconds>(since_epoch);
  auto millis = duration_cast<milliseconds>(since_epoch - secs).count();
  // The casts truncate towards zero: -1500 ms gives -1 s and -500 ms, corrected here to -2 s and
  // 500 ms.
  if (millis < 0) {  // before 1970: keep the milliseconds within the second below
    millis += 1000;
    secs -= seconds(1);
  }
  const std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm local{};
  localtime_r(&t, &local);
  std::string line = fmt::format("[{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}] ", local.tm_year + 1900,
                                 local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, millis);
  line.append(message);
  line += '\n';
  return line;
}

// Adds the newline before the single write, with no time stamp, no switch check and no copy to the
// log file.
void write_stderr_line(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line += '\n';
  platform::write_standard_error(line);
}

void append_json(std::string& out, const ToggleDebugResult& result) {
  json::ObjectWriter o(out);
  json::append_bool(o.key("enabled"), result.enabled);
  if (result.log_file) {
    json::append_string(o.key("log_file"), *result.log_file);
  } else {
    json::append_null(o.key("log_file"));
  }
  o.close();
}

}  // namespace orvane::core
