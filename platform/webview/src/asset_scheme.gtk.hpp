#pragma once
#include <webkit2/webkit2.h>

#include <string_view>

#include "webview/asset_table.hpp"

namespace orvane::platform::webview {

// Answers one request of the shell's scheme from the embedded files, with their type and, for pages, the
// content security policy; a request for another origin or a missing file fails as not found.
void serve_scheme_request(WebKitURISchemeRequest* request, const AssetTable& assets, std::string_view policy);

}  // namespace orvane::platform::webview
