#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "app/cli.hpp"
#include "app/logger.hpp"
#include "app/version.hpp"

int main(int argc, char** argv) {
  using namespace orvane::app;
  auto args = parse_command_line(argc, argv, std::cout, std::cerr);
  if (!args) return args.error();
  if (args->debug && ::setenv("ORVANE_DEBUG", "1", 1) != 0) {
    std::fprintf(stderr, "orvane2: cannot set ORVANE_DEBUG\n");
    return 101;
  }
  if (auto installed = install_logger(colour_enabled(std::getenv("NO_COLOR"))); !installed) {
    std::fprintf(stderr, "orvane2: %s\n", installed.error().c_str());
    return 101;
  }
  log_info(std::string("Starting orvane2 v") + std::string(build_version()));
  return 0;
}
