/*
 * Matches the origin as a prefix, then requires the end or a '/' after it; null fails.
 */
#include "origin.hpp"

#include "webview/application.hpp"

namespace orvane::platform::webview {

bool is_our_uri(const char* uri) {
  if (uri == nullptr) return false;
  std::string_view u(uri);
  return u.starts_with(kOrigin) && (u.size() == kOrigin.size() || u[kOrigin.size()] == '/');
}

}  // namespace orvane::platform::webview
