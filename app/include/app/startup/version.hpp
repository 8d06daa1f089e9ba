#pragma once
#include <string_view>

namespace orvane::app {

// The build version text shown at start-up and answered by get_version: the build number, then the source
// revision as eight lower-case hex digits, e.g. "0.1.1377 (1a2b3c4d-dirty)" (25 characters).
std::string_view build_version();

// The application's identity as the desktop shell reports it. The application version is not the build text.
inline constexpr std::string_view kProductName = "orvane2";
inline constexpr std::string_view kAppVersion = "0.9.0";
inline constexpr std::string_view kAppIdentifier = "com.quillmark.orvane2";

}  // namespace orvane::app
