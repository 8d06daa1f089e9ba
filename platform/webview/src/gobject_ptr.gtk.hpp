#pragma once
// Owners of the GLib, GObject and WebKit handles the web view holds, so that none is released by hand.
#include <glib.h>
#include <webkit2/webkit2.h>

#include <memory>

namespace orvane::platform::webview {

template <auto Release>
struct Releaser {
  template <class T>
  void operator()(T* p) const {
    Release(p);
  }
};
template <class T, auto Release>
using Owned = std::unique_ptr<T, Releaser<Release>>;

template <class T>
using GObjectPtr = Owned<T, g_object_unref>;
using GCharPtr = Owned<char, g_free>;
using GErrorPtr = Owned<GError, g_error_free>;
using GBytesPtr = Owned<GBytes, g_bytes_unref>;
using SoupHeadersPtr = Owned<SoupMessageHeaders, soup_message_headers_unref>;
using UserScriptPtr = Owned<WebKitUserScript, webkit_user_script_unref>;
using ApplicationInfoPtr = Owned<WebKitApplicationInfo, webkit_application_info_unref>;

}  // namespace orvane::platform::webview
