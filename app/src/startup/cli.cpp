/*
 * Turns the command line into Args, or into the exit code to end with when help was asked for or
 * the parse failed.
 */
#include "app/startup/cli.hpp"

#include <CLI/CLI.hpp>
#include <ostream>

namespace orvane::app {

namespace {
constexpr int kBadCommandLine = 2;

void build_cli_command(CLI::App& app, Args& args) {
  app.name("orvane2");
  app.description("Orvane 2 \u2014 Combined Trading + L2");
  app.add_flag("-d,--debug", args.debug, "Enable debug logging to stderr");
  app.failure_message(CLI::FailureMessage::help);
}
}  // namespace

runtime::Result<Args, int> parse_command_line(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  Args args;
  CLI::App app;
  build_cli_command(app, args);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    // CallForHelp is itself a ParseError, so it has to be caught first: help gives code 0, while
    // the handler below replaces the library's own error codes with 2.
    return runtime::unexpected(app.exit(e, out, err));
  } catch (const CLI::ParseError& e) {
    (void)app.exit(e, out, err);
    return runtime::unexpected(kBadCommandLine);
  }
  return args;
}

}  // namespace orvane::app
