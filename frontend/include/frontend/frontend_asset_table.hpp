#pragma once
// The embedded front end (index.html, one script, one style sheet), built from frontend/ with the application.
#include "webview/asset_table.hpp"

namespace orvane::app {
const platform::webview::AssetTable& frontend_asset_table();
}  // namespace orvane::app
