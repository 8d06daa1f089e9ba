#pragma once
// The configuration files are read whole and replaced crash-safely; the platform does the file work.
#include "platform/files.hpp"

namespace orvane::core::config_files {

using platform::read_file;
using platform::replace_file;

}  // namespace orvane::core::config_files
