#include <exception>

#include "app/startup/startup.hpp"

int main(int argc, char** argv) {
  try {
    return orvane::app::start_application(argc, argv);
  } catch (const std::exception& e) {
    orvane::app::fatal_error(e.what());
  } catch (...) {
    orvane::app::fatal_error("unknown exception");
  }
}
