#include "webview/platform_log.hpp"

#include <glib.h>

#include <atomic>
#include <cstring>

namespace orvane::platform::webview {
namespace {

// Kept for the life of the process: GLib can call the writer until the very end.
PlatformLogSink* installed_sink = nullptr;

PlatformLogLevel level_of(GLogLevelFlags flags) {
  if ((flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) != 0) return PlatformLogLevel::error;
  if ((flags & G_LOG_LEVEL_WARNING) != 0) return PlatformLogLevel::warning;
  if ((flags & G_LOG_LEVEL_MESSAGE) != 0) return PlatformLogLevel::info;
  // GLib itself shows its info and debug messages only to developers who ask (G_MESSAGES_DEBUG).
  return PlatformLogLevel::debug;
}

std::string_view field_text(const GLogField& field) {
  if (field.value == nullptr) return {};
  const auto* text = static_cast<const char*>(field.value);
  return field.length < 0 ? std::string_view(text) : std::string_view(text, static_cast<std::size_t>(field.length));
}

GLogWriterOutput write_to_sink(GLogLevelFlags flags, const GLogField* fields, gsize count, gpointer) {
  PlatformLogRecord record{level_of(flags), {}, {}};
  for (gsize i = 0; i < count; ++i) {
    if (std::strcmp(fields[i].key, "MESSAGE") == 0) {
      record.message = field_text(fields[i]);
    } else if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0) {
      record.domain = field_text(fields[i]);
    }
  }
  (*installed_sink)(record);
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

bool route_platform_log(PlatformLogSink sink) {
  static std::atomic<bool> installed{false};
  if (!sink || installed.exchange(true)) return false;
  installed_sink = new PlatformLogSink(std::move(sink));
  g_log_set_writer_func(write_to_sink, nullptr, nullptr);
  return true;
}

}  // namespace orvane::platform::webview
