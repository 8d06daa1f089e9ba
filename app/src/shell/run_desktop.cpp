#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/desktop.hpp"

namespace orvane::app {

DesktopOptions desktop_options_from_environment() {
  DesktopOptions options;
  const char* automation = std::getenv("ORVANE_AUTOMATION");
  options.automation = automation != nullptr && std::string(automation) == "1";
  return options;
}

int run_desktop(DesktopOptions, SetupHook, Dispatcher&) {
  std::fputs("orvane2: the desktop is not built yet\n", stderr);
  return 101;
}

}  // namespace orvane::app
