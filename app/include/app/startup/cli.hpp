#pragma once
#include <iosfwd>

#include "runtime/result.hpp"

namespace orvane::app {

// The parsed command line.
struct Args {
  bool debug = false;
};

// Parses the process command line (argv[0] is the program path). Help is written to `out` and gives exit
// status 0; a bad command line writes the parser's error and usage to `err` and gives exit status 2.
runtime::Result<Args, int> parse_command_line(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace orvane::app
