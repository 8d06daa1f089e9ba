#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/commands/dispatcher.hpp"
#include "app/desktop.hpp"

namespace orvane::app {
namespace {

// Records what the commands ask of the windows; an operation named in `fail` answers that text instead.
class FakeDesktop final : public Desktop {
 public:
  std::vector<std::string> calls;
  std::vector<WindowSpec> created;
  std::map<std::string, std::string> fail;  // "show" -> error text
  std::map<std::string, CloseRequestHandler, std::less<>> close_handlers;
  int exits = 0;

  void emit(std::string_view event, nlohmann::ordered_json payload, std::string_view target) override {
    calls.push_back("emit " + std::string(event) + " " + payload.dump() + " to '" + std::string(target) + "'");
  }
  bool has_window(std::string_view label) const override { return windows_.count(std::string(label)) > 0; }
  WindowResult create_window(const WindowSpec& window) override {
    if (auto failed = op("create", window.label); !failed) return failed;
    created.push_back(window);
    windows_.insert(window.label);
    return {};
  }
  WindowResult show_window(std::string_view label) override { return op("show", label); }
  WindowResult hide_window(std::string_view label) override { return op("hide", label); }
  WindowResult focus_window(std::string_view label) override { return op("focus", label); }
  WindowResult set_always_on_top(std::string_view label, bool on) override {
    return op(on ? "top-on" : "top-off", label);
  }
  WindowResult on_close_requested(std::string_view label, CloseRequestHandler handler) override {
    calls.push_back("on-close " + std::string(label));
    close_handlers[std::string(label)] = std::move(handler);
    return {};
  }
  void exit(int) override { ++exits; }
  void add_exit_hook(std::string, std::function<void()>) override {}

  CloseDecision user_closes(const std::string& label) { return close_handlers.at(label)(); }

 private:
  WindowResult op(const std::string& name, std::string_view label) {
    calls.push_back(name + " " + std::string(label));
    if (auto it = fail.find(name); it != fail.end()) return runtime::unexpected(it->second);
    return {};
  }
  std::set<std::string> windows_;
};

struct Fixture {
  FakeDesktop desktop;
  Dispatcher dispatcher;
  Fixture() { EXPECT_TRUE(register_window_commands(dispatcher, desktop)); }

  Answer call(std::string_view command, nlohmann::json args = nlohmann::json::object()) {
    std::optional<Answer> answer;
    dispatcher.invoke(command, std::move(args), "main", [&](Answer a) { answer = std::move(a); });
    EXPECT_TRUE(answer.has_value()) << command << " did not answer inline";
    return answer.value_or(Answer(runtime::unexpected(std::string("no answer"))));
  }
};

struct PanelCase {
  const char* open;
  const char* close;
  const char* label;
  const char* page;
  const char* title;
  int width, height, min_width, min_height;
  const char* closed_event;
};

const PanelCase kPanels[] = {
    {"open_detached_panel", "close_detached_panel", "detached-panel", "index.html?view=detached",
     "Positions & Orders", 420, 600, 300, 200, "detached-panel-closed"},
    {"open_locator_panel", "close_locator_panel", "locator-panel", "index.html?view=locator", "Short Locates", 700,
     260, 500, 180, "locator-panel-closed"},
};

TEST(WindowCommands, FirstOpenBuildsThePanelAndLaterOpensReuseIt) {
  for (const PanelCase& p : kPanels) {
    Fixture f;
    const std::string label = p.label;
    ASSERT_TRUE(f.call(p.open, {{"alwaysOnTop", true}})) << p.open;
    ASSERT_EQ(f.desktop.created.size(), 1u);
    const WindowSpec& window = f.desktop.created[0];
    EXPECT_EQ(window.label, label);
    EXPECT_EQ(window.page, p.page);
    EXPECT_EQ(window.title, p.title);
    EXPECT_EQ(std::vector<int>({window.width, window.height, window.min_width, window.min_height}),
              std::vector<int>({p.width, p.height, p.min_width, p.min_height}));
    EXPECT_TRUE(window.resizable);
    EXPECT_TRUE(window.always_on_top);

    f.desktop.calls.clear();
    auto again = f.call(p.open, {{"alwaysOnTop", false}});
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->is_null());
    EXPECT_EQ(f.desktop.calls, std::vector<std::string>({"show " + label, "top-off " + label, "focus " + label}));
    EXPECT_EQ(f.desktop.created.size(), 1u) << "no second window";
  }
}

TEST(WindowCommands, TheCloseButtonHidesThePanelAndTellsEveryWindow) {
  for (const PanelCase& p : kPanels) {
    Fixture f;
    const std::string label = p.label;
    ASSERT_TRUE(f.call(p.open, {{"alwaysOnTop", false}}));
    f.desktop.calls.clear();
    f.desktop.fail["hide"] = "hide failed";  // its outcome is ignored
    EXPECT_EQ(f.desktop.user_closes(label), CloseDecision::keep);
    EXPECT_EQ(f.desktop.calls,
              std::vector<std::string>({"hide " + label, "emit " + std::string(p.closed_event) + " null to ''"}));
    f.desktop.fail.clear();

    f.desktop.calls.clear();
    ASSERT_TRUE(f.call(p.open, {{"alwaysOnTop", true}}));
    EXPECT_EQ(f.desktop.calls, std::vector<std::string>({"show " + label, "top-on " + label, "focus " + label}));
  }
}

TEST(WindowCommands, CloseHidesAnOpenPanelAndIgnoresAnAbsentOne) {
  for (const PanelCase& p : kPanels) {
    Fixture f;
    auto before = f.call(p.close);
    ASSERT_TRUE(before);
    EXPECT_TRUE(before->is_null());
    EXPECT_TRUE(f.desktop.calls.empty());

    ASSERT_TRUE(f.call(p.open, {{"alwaysOnTop", false}}));
    f.desktop.calls.clear();
    ASSERT_TRUE(f.call(p.close));
    EXPECT_EQ(f.desktop.calls, std::vector<std::string>({"hide " + std::string(p.label)}));
  }
}

TEST(WindowCommands, BadAlwaysOnTopIsRefusedBeforeAnyWindowIsTouched) {
  const nlohmann::json bad[] = {nlohmann::json::object(), {{"alwaysOnTop", "true"}}, {{"alwaysOnTop", 1}},
                                {{"alwaysOnTop", nullptr}}};
  for (const PanelCase& p : kPanels) {
    for (const auto& args : bad) {
      Fixture f;
      auto answer = f.call(p.open, args);
      ASSERT_FALSE(answer) << args.dump();
      EXPECT_NE(answer.error().find("alwaysOnTop"), std::string::npos) << answer.error();
      EXPECT_TRUE(f.desktop.calls.empty()) << args.dump();
    }
  }
}

TEST(WindowCommands, AWindowFailureAnswersTheShellTextAndStopsThere) {
  const struct {
    const char* failing;
    bool exists;
    std::vector<std::string> calls;
  } cases[] = {
      {"create", false, {"create detached-panel"}},
      {"show", true, {"show detached-panel"}},
      {"top-off", true, {"show detached-panel", "top-off detached-panel"}},
      {"focus", true, {"show detached-panel", "top-off detached-panel", "focus detached-panel"}},
  };
  for (const auto& c : cases) {
    Fixture f;
    if (c.exists) {
      ASSERT_TRUE(f.call("open_detached_panel", {{"alwaysOnTop", false}}));
    }
    f.desktop.calls.clear();
    f.desktop.fail[c.failing] = std::string(c.failing) + ": the display went away";
    auto answer = f.call("open_detached_panel", {{"alwaysOnTop", false}});
    ASSERT_FALSE(answer) << c.failing;
    EXPECT_EQ(answer.error(), std::string(c.failing) + ": the display went away");
    EXPECT_EQ(f.desktop.calls, c.calls) << c.failing;
  }
}

TEST(DesktopEvents, TheCoreJsonTextArrivesParsedInItsOrderAndBadTextIsRefused) {
  FakeDesktop desktop;
  core::EventSink& sink = desktop;
  EXPECT_TRUE(sink.emit("state-update", R"({"state":{"z":1,"a":2}})", core::EventTarget::main_window()));
  EXPECT_TRUE(sink.emit("connection-status", "null", core::EventTarget::all_windows()));
  EXPECT_EQ(desktop.calls, std::vector<std::string>({R"(emit state-update {"state":{"z":1,"a":2}} to 'main')",
                                                     "emit connection-status null to ''"}));
  for (const char* bad : {R"({"state":)", "\"\xff\"", "1 2", ""}) {
    EXPECT_FALSE(sink.emit("state-update", bad, core::EventTarget::main_window())) << bad;
  }
  EXPECT_EQ(desktop.calls.size(), 2u);
}

TEST(WindowCommands, MainWindowSpec) {
  const WindowSpec main = main_window_spec();
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.page, "index.html");
  EXPECT_EQ(main.title, "orvane2");
  EXPECT_EQ(std::vector<int>({main.width, main.height, main.min_width, main.min_height}),
            std::vector<int>({1400, 800, 800, 400}));
  EXPECT_FALSE(main.always_on_top);
}

}  // namespace
}  // namespace orvane::app
