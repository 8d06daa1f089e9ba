#pragma once
// Whole-file reads, crash-safe whole-file replacement and appends. Errors are the operating system's text.
#include <filesystem>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace orvane::platform {

runtime::Result<std::string, std::string> read_file(const std::filesystem::path& path);

// Writes a temporary file in the same folder, flushes it to disk and renames it over `path`, so that a
// crash leaves either the old or the new file, never a truncated one. A symbolic link at `path` is
// followed: its target is replaced and the link kept. An existing file's permissions are kept. Temporary
// files of this target that an earlier save left behind when its process ended before the rename are removed.
runtime::Result<void, std::string> replace_file(const std::filesystem::path& path, std::string_view contents);

// Appends `data` to the file, creating it (readable by all, writable by its owner) when missing.
runtime::Result<void, std::string> append_to_file(const std::filesystem::path& path, std::string_view data);

}  // namespace orvane::platform
