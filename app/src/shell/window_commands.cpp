#include <memory>
#include <string>
#include <string_view>

#include "app/desktop.hpp"
#include "app/commands/command_registrar.hpp"

namespace orvane::app {

WindowSpec main_window_spec() {
  return {.label = "main", .page = "index.html", .title = "orvane2", .width = 1400, .height = 800,
          .min_width = 800, .min_height = 400};
}

WindowSpec detached_panel_spec(bool always_on_top) {
  return {.label = "detached-panel", .page = "index.html?view=detached", .title = "Positions & Orders",
          .width = 420, .height = 600, .min_width = 300, .min_height = 200, .always_on_top = always_on_top};
}

WindowSpec locator_panel_spec(bool always_on_top) {
  return {.label = "locator-panel", .page = "index.html?view=locator", .title = "Short Locates", .width = 700,
          .height = 260, .min_width = 500, .min_height = 180, .always_on_top = always_on_top};
}

namespace {

struct Panel {
  WindowSpec (*window)(bool always_on_top);
  std::string_view closed_event;
  std::string_view open_command;
  std::string_view close_command;
};

constexpr Panel kPanels[] = {
    {detached_panel_spec, "detached-panel-closed", "open_detached_panel", "close_detached_panel"},
    {locator_panel_spec, "locator-panel-closed", "open_locator_panel", "close_locator_panel"},
};

// A panel is never destroyed: its close button hides it, so its page keeps its state for the next open.
WindowResult open_panel(Desktop& desktop, const Panel& panel, bool always_on_top) {
  const WindowSpec window = panel.window(always_on_top);
  if (desktop.has_window(window.label)) {
    if (auto shown = desktop.show_window(window.label); !shown) return shown;
    if (auto top = desktop.set_always_on_top(window.label, always_on_top); !top) return top;
    return desktop.focus_window(window.label);
  }
  if (auto created = desktop.create_window(window); !created) return created;
  return desktop.on_close_requested(window.label, [&desktop, label = window.label, event = panel.closed_event] {
    (void)desktop.hide_window(label);
    desktop.emit(event, nullptr);
    return CloseDecision::keep;
  });
}

WindowResult close_panel(Desktop& desktop, const Panel& panel) {
  const std::string label = panel.window(false).label;
  if (!desktop.has_window(label)) return {};
  return desktop.hide_window(label);
}

}  // namespace

void register_window_commands(CommandRegistrar& r, Desktop& desktop) {
  // The desktop outlives every command; the bodies name it by type like any other need.
  r.provide(std::shared_ptr<Desktop>(&desktop, [](Desktop*) {}));
  for (const Panel& panel : kPanels) {
    r.inline_body(panel.open_command, Keys{"alwaysOnTop"}, [&panel](Desktop& desktop, bool always_on_top) {
      return open_panel(desktop, panel, always_on_top);
    });
    r.inline_body(panel.close_command, [&panel](Desktop& desktop) { return close_panel(desktop, panel); });
  }
  // A dispatcher without a runtime (tests of the inline commands) has no close_window.
  if (r.runtime() == nullptr) return;
  // The process may end before the page sees this answer.
  r.task("close_window", [](Desktop& desktop) -> runtime::Result<void, std::string> {
    desktop.exit(0);
    return {};
  });
}

}  // namespace orvane::app
