#pragma once
// The per-user folders the configuration is kept under. On Linux they follow the XDG base directories:
// roaming application data is $XDG_CONFIG_HOME (else ~/.config), local application data is $XDG_DATA_HOME
// (else ~/.local/share), the local cache is $XDG_CACHE_HOME (else ~/.cache). A relative value of any of these
// variables is ignored, as the XDG rules ask.
#include <filesystem>
#include <optional>

namespace orvane::platform {

// LocalCache holds what may be lost and rebuilt.
enum class KnownFolder { RoamingAppData, LocalAppData, LocalCache };

// The folder's path, or nothing when it cannot be determined. The folder is neither created nor checked.
std::optional<std::filesystem::path> known_folder(KnownFolder folder);

}  // namespace orvane::platform
