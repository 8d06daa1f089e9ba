#pragma once
// What a child process inherits: the descriptors above the standard three that a process started now holds, each
// as "N -> what it is" (a path, "socket:[inode]", "pipe:[inode]"), read from outside while it runs. A test takes
// it once before the code under test opens anything (what the harness holds on purpose) and once after.
#include <set>
#include <string>

namespace orvane::testkit {

std::set<std::string> inherited_descriptors();

}  // namespace orvane::testkit
