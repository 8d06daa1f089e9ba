#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include <spdlog/spdlog.h>

#include "app/commands/command_registrar.hpp"
#include "app/desktop.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/shell/page_events.hpp"
#include "platform/known_folders.hpp"
#include "platform/thread.hpp"
#include "shell/application_desktop.hpp"
#include "shell/automation_commands.hpp"
#include "webview/application.hpp"

namespace orvane::app {
namespace {

constexpr const char* kContentSecurityPolicy = "default-src 'self'; style-src 'self' 'unsafe-inline';";
constexpr std::size_t kContextStack = 8 * 1024 * 1024;

// The web view's folder below a known folder; below the working folder when the known one cannot be found.
std::filesystem::path web_view_dir(platform::KnownFolder folder) {
  return platform::known_folder(folder).value_or(".") / "orvane2" / "webview";
}

// Everything the shell needs that is fixed when the program is built.
platform::webview::ApplicationOptions build_app_context(const DesktopOptions& options,
                                                        const platform::webview::AssetTable& assets) {
  platform::webview::ApplicationOptions context;
  context.assets = &assets;
  context.content_security_policy = kContentSecurityPolicy;
  context.data_dir = options.data_dir.empty() ? web_view_dir(platform::KnownFolder::LocalAppData) : options.data_dir;
  context.cache_dir = options.cache_dir.empty() ? web_view_dir(platform::KnownFolder::LocalCache) : options.cache_dir;
  context.window_operation_labels = {main_window_spec().label, detached_panel_spec(false).label,
                                     locator_panel_spec(false).label};
  context.automation = options.automation;
  context.application_name = "orvane2";
  context.application_version[0] = 0;
  context.application_version[1] = 9;
  context.application_version[2] = 0;
  context.exit_time_limit = options.exit_time_limit;
  context.replacing_events = replacing_page_events();
  return context;
}

int fatal(const std::string& message) {
  std::fprintf(stderr, "orvane2: %s\n", message.c_str());
  return 101;
}

}  // namespace

DesktopOptions desktop_options_from_environment() {
  DesktopOptions options;
  const char* automation = std::getenv("ORVANE_AUTOMATION");
  options.automation = automation != nullptr && std::string(automation) == "1";
  return options;
}

int run_desktop(DesktopOptions options, const platform::webview::AssetTable& assets, SetupHook setup,
                Dispatcher& dispatcher) {
  platform::webview::ApplicationOptions context;
  if (!platform::run_with_stack(kContextStack, [&] { context = build_app_context(options, assets); })) {
    return fatal("cannot start the thread that builds the application context");
  }
  auto automation = options.automation ? std::make_shared<AutomationCommands>() : nullptr;
  auto app = platform::webview::Application::create(
      std::move(context), [&dispatcher, automation](platform::webview::Call call, platform::webview::Reply reply) {
        if (automation && AutomationCommands::names(call.command)) {
          automation->invoke(std::move(call), std::move(reply));
          return;
        }
        dispatcher.invoke(call.command, std::move(call.args), std::move(call.window_label),
                          [reply = std::move(reply)](Answer answer) { reply(std::move(answer)); });
      });
  if (!app) return fatal("running the desktop application failed: " + app.error());

  // Lives until the process ends: the process ends inside this function.
  ApplicationDesktop desktop(**app);
  dispatcher.manage<Desktop>(std::shared_ptr<Desktop>(&desktop, [](Desktop*) {}));
  if (auto registered = register_group(dispatcher, register_window_commands, desktop); !registered) {
    return fatal("running the desktop application failed: " + registered.error());
  }
  // A terminal's Ctrl+C or a service stop takes the same exit path as closing "main", hooks included.
  (*app)->on_termination_signal([&desktop](int signal) { desktop.exit(128 + signal); });
  if (auto created = desktop.create_window(main_window_spec()); !created) {
    return fatal("running the desktop application failed: " + created.error());
  }
  (*app)->post([&] {
    if (setup) setup(desktop);
  });
  const int code = (*app)->run();

  // Ending here rather than unwinding through main: worker threads still inside broker calls cannot hold the
  // exit up, and what had to finish ran as exit hooks. Nor does any library's exit cleanup run (OpenSSL's frees
  // the locks and error queues that a broker's reader thread, still open when the window closed, is using).
  spdlog::default_logger()->flush();
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace orvane::app
