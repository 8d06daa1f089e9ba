/*
 * Runs the application with the front-end asset table and hands any exception that escapes it to
 * fatal_error.
 */
#include <exception>

#include "app/startup/startup.hpp"
#include "frontend/frontend_asset_table.hpp"

int main(int argc, char** argv) {
  try {
    return orvane::app::start_application(argc, argv, orvane::app::frontend_asset_table());
  } catch (const std::exception& e) {
    orvane::app::fatal_error(e.what());
  } catch (...) {
    orvane::app::fatal_error("unknown exception");
  }
}
