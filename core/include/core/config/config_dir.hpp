#pragma once
// Where the per-user configuration lives; the order-log database shares the folder.
#include <filesystem>
#include <optional>

namespace orvane::core {

// <roaming application data>/quillmark/orvane2/config, only when the roaming and the local application-data
// folders both resolve. Never creates anything.
std::optional<std::filesystem::path> config_dir();

// config_dir() / "config.toml".
std::optional<std::filesystem::path> config_file_path();

}  // namespace orvane::core
