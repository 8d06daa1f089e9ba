#pragma once
// The desktop libraries' own log messages (GTK's, WebKit's, GLib's) handed to the program's logger instead of
// being written to standard error in the libraries' format. Messages of WebKit's web processes stay theirs:
// those are other processes.
#include <functional>
#include <string_view>

namespace orvane::platform::webview {

enum class PlatformLogLevel { debug, info, warning, error };

struct PlatformLogRecord {
  PlatformLogLevel level;
  std::string_view domain;   // the library's name for the part that wrote it ("Gtk", "GLib-GObject"); may be empty
  std::string_view message;  // the library's text as it is
};

// Called on whatever thread the library logs from, possibly several at once. A library's fatal error ends the
// process once the sink returns, so the sink must have written an error record by then.
using PlatformLogSink = std::function<void(const PlatformLogRecord&)>;

// Installs `sink` for the whole process, once, before the first window is made: the libraries allow it
// only once. False (and nothing changed) on a second call.
bool route_platform_log(PlatformLogSink sink);

}  // namespace orvane::platform::webview
