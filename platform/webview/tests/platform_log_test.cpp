/*
 * Installs one sink for GLib's log, sends messages through g_log and g_log_structured, and checks
 * the level, domain and text that arrive. The sink appends to g_seen under g_mutex, and take_seen
 * empties it after each message, so a check sees only what came since the last one.
 */
#include "webview/platform_log.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace orvane::platform::webview {
namespace {

struct Seen {
  PlatformLogLevel level;
  std::string domain;
  std::string message;
  // Lets whole vectors be compared, so an extra or missing record fails as well as a wrong one.
  bool operator==(const Seen&) const = default;
};

std::mutex g_mutex;
std::vector<Seen> g_seen;

std::vector<Seen> take_seen() {
  std::lock_guard lock(g_mutex);
  // Reads and clears under one lock, so no record can slip in between and be lost.
  return std::exchange(g_seen, {});
}

// The writer is process-wide and GLib takes it once: one test installs it and checks every way in.
TEST(PlatformLog, GlibMessagesReachTheSinkWithTheirLevelDomainAndText) {
  ASSERT_TRUE(route_platform_log([](const PlatformLogRecord& r) {
    std::lock_guard lock(g_mutex);
    g_seen.push_back({r.level, std::string(r.domain), std::string(r.message)});
  }));
  EXPECT_FALSE(route_platform_log([](const PlatformLogRecord&) {})) << "a second install changes nothing";

  struct Row {
    GLogLevelFlags glib;
    PlatformLogLevel level;
  };
  // G_LOG_LEVEL_ERROR has no row because GLib ends the process after such a message. INFO and
  // DEBUG both become debug.
  const Row rows[] = {
      {G_LOG_LEVEL_CRITICAL, PlatformLogLevel::error}, {G_LOG_LEVEL_WARNING, PlatformLogLevel::warning},
      {G_LOG_LEVEL_MESSAGE, PlatformLogLevel::info},   {G_LOG_LEVEL_INFO, PlatformLogLevel::debug},
      {G_LOG_LEVEL_DEBUG, PlatformLogLevel::debug},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.glib));
    // The old unstructured call, as GTK's g_warning and g_critical make it.
    g_log("Gtk", row.glib, "size %d of %s", 3, "view");
    EXPECT_EQ(take_seen(), (std::vector<Seen>{{row.level, "Gtk", "size 3 of view"}}));
  }

  g_log_structured("WebKit", G_LOG_LEVEL_WARNING, "MESSAGE", "structured %s", "text");
  EXPECT_EQ(take_seen(), (std::vector<Seen>{{PlatformLogLevel::warning, "WebKit", "structured text"}}));

  // A null domain must arrive as an empty text.
  g_log(nullptr, G_LOG_LEVEL_WARNING, "no domain");
  EXPECT_EQ(take_seen(), (std::vector<Seen>{{PlatformLogLevel::warning, "", "no domain"}}));
}

}  // namespace
}  // namespace orvane::platform::webview
