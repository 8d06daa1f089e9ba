#pragma once
#include <string_view>

namespace orvane::platform::webview {

// True for the shell's origin itself and addresses below it; "app://mainx" or another scheme is not ours.
bool is_our_uri(const char* uri);

// The path below the shell's origin that a page posts its calls to.
inline constexpr std::string_view kCallPath = "/__orvane_call";

}  // namespace orvane::platform::webview
