#pragma once
#include <string>
#include <string_view>

namespace orvane::platform::webview {
// The script put at document start into the top frame of our pages: the page's only way to the shell.
std::string page_script(std::string_view key);
}  // namespace orvane::platform::webview
