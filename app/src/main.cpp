#include <cstdio>

#include "app/version.hpp"

int main() {
  std::printf("orvane2 v%.*s\n", static_cast<int>(orvane::app::build_version().size()), orvane::app::build_version().data());
  return 0;
}
