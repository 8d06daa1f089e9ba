/*
 * Runs the panel commands against a fake desktop that records window calls as text, so the tests
 * can check which calls were made and in what order. A panel is created on its first open and
 * afterwards only hidden and shown again, whether it was closed by command or by its close button.
 * Failures are injected by call name to see where the sequence stops. The last tests cover the
 * desktop as an event sink and the main window's specification.
 */
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/commands/dispatcher.hpp"
#include "app/commands/command_registrar.hpp"
#include "app/desktop.hpp"
#include "support/fake_desktop.hpp"

namespace orvane::app {
namespace {

using testing::FakeDesktop;

// The desktop is declared before the dispatcher so that it outlives the commands that act on it.
struct Fixture {
  FakeDesktop desktop{std::set<std::string>{}};
  Dispatcher dispatcher;
  Fixture() { EXPECT_TRUE(register_group(dispatcher, register_window_commands, desktop)); }

  Answer call(std::string_view command, nlohmann::json args = nlohmann::json::object()) {
    std::optional<Answer> answer;
    // The callback writes to a local by reference, so the command has to answer before invoke
    // returns.
    dispatcher.invoke(command, std::move(args), "main", [&](Answer a) { answer = std::move(a); });
    EXPECT_TRUE(answer.has_value()) << command << " did not answer inline";
    return answer.value_or(Answer(runtime::unexpected(std::string("no answer"))));
  }
};

// One row per panel; the tests loop over the rows so that both panels are held to the same
// behaviour.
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
    // A fresh desktop for each panel, so the counts of created windows start at zero.
    Fixture f;
    const std::string label = p.label;
    ASSERT_TRUE(f.call(p.open, {{"alwaysOnTop", true}})) << p.open;
    ASSERT_EQ(f.desktop.created().size(), 1u);
    const WindowSpec& window = f.desktop.created()[0];
    EXPECT_EQ(window.label, label);
    EXPECT_EQ(window.page, p.page);
    EXPECT_EQ(window.title, p.title);
    EXPECT_EQ(std::vector<int>({window.width, window.height, window.min_width, window.min_height}),
              std::vector<int>({p.width, p.height, p.min_width, p.min_height}));
    EXPECT_TRUE(window.resizable);
    EXPECT_TRUE(window.always_on_top);

    // Drops the calls of the first open, so the next list shows the second open alone. The record
    // of created windows is kept, as the count of 1 below relies on.
    f.desktop.clear_calls();
    auto again = f.call(p.open, {{"alwaysOnTop", false}});
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->is_null());
    // The new alwaysOnTop value is applied to the existing window, between showing and focusing
    // it.
    EXPECT_EQ(f.desktop.calls(), std::vector<std::string>({"show " + label, "top-off " + label, "focus " + label}));
    EXPECT_EQ(f.desktop.created().size(), 1u) << "no second window";
  }
}

TEST(WindowCommands, TheCloseButtonHidesThePanelAndTellsEveryWindow) {
  for (const PanelCase& p : kPanels) {
    Fixture f;
    const std::string label = p.label;
    ASSERT_TRUE(f.call(p.open, {{"alwaysOnTop", false}}));
    f.desktop.clear_calls();
    f.desktop.fail("hide", "hide failed");  // its outcome is ignored
    // The answer `keep` stops the window from being destroyed, which is what lets a later open
    // show it again.
    EXPECT_EQ(f.desktop.request_close(label), CloseDecision::keep);
    // The event goes out even though hiding failed, and '' as its target stands for every window.
    EXPECT_EQ(f.desktop.calls(),
              std::vector<std::string>({"hide " + label, "emit " + std::string(p.closed_event) + " null to ''"}));
    f.desktop.fail("hide", "");

    f.desktop.clear_calls();
    ASSERT_TRUE(f.call(p.open, {{"alwaysOnTop", true}}));
    EXPECT_EQ(f.desktop.calls(), std::vector<std::string>({"show " + label, "top-on " + label, "focus " + label}));
  }
}

// Closing by command hides the panel without sending the closed event, unlike the close button.
// With no panel there, the answer is still null and the desktop is not called.
TEST(WindowCommands, CloseHidesAnOpenPanelAndIgnoresAnAbsentOne) {
  for (const PanelCase& p : kPanels) {
    Fixture f;
    auto before = f.call(p.close);
    ASSERT_TRUE(before);
    EXPECT_TRUE(before->is_null());
    EXPECT_TRUE(f.desktop.calls().empty());

    ASSERT_TRUE(f.call(p.open, {{"alwaysOnTop", false}}));
    f.desktop.clear_calls();
    ASSERT_TRUE(f.call(p.close));
    EXPECT_EQ(f.desktop.calls(), std::vector<std::string>({"hide " + std::string(p.label)}));
  }
}

TEST(WindowCommands, BadAlwaysOnTopIsRefusedBeforeAnyWindowIsTouched) {
  // Missing, text, number and null: there is no default and no conversion, so "true" and 1 are
  // refused like the rest.
  const nlohmann::json bad[] = {nlohmann::json::object(), {{"alwaysOnTop", "true"}}, {{"alwaysOnTop", 1}},
                                {{"alwaysOnTop", nullptr}}};
  for (const PanelCase& p : kPanels) {
    for (const auto& args : bad) {
      Fixture f;
      auto answer = f.call(p.open, args);
      ASSERT_FALSE(answer) << args.dump();
      EXPECT_NE(answer.error().find("alwaysOnTop"), std::string::npos) << answer.error();
      EXPECT_TRUE(f.desktop.calls().empty()) << args.dump();
    }
  }
}

// Each row names the step that fails and the calls expected up to and including it. When "show"
// fails, for example, neither "top-off" nor "focus" may follow.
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
    // Opening the panel once beforehand sends the tested call down the reuse path; without it the
    // call would go to "create".
    if (c.exists) {
      ASSERT_TRUE(f.call("open_detached_panel", {{"alwaysOnTop", false}}));
    }
    // Cleared before the failure is set up, so that the preparing open does not count.
    f.desktop.clear_calls();
    f.desktop.fail(c.failing, std::string(c.failing) + ": the display went away");
    auto answer = f.call("open_detached_panel", {{"alwaysOnTop", false}});
    ASSERT_FALSE(answer) << c.failing;
    EXPECT_EQ(answer.error(), std::string(c.failing) + ": the display went away");
    EXPECT_EQ(f.desktop.calls(), c.calls) << c.failing;
  }
}

TEST(DesktopEvents, TheCoreJsonTextArrivesParsedInItsOrderAndBadTextIsRefused) {
  FakeDesktop desktop;
  core::EventSink& sink = desktop;
  // "z" before "a" shows that keys keep the order of the text and are not sorted by the parse.
  EXPECT_TRUE(sink.emit("state-update", R"({"state":{"z":1,"a":2}})", core::EventTarget::main_window()));
  EXPECT_TRUE(sink.emit("connection-status", "null", core::EventTarget::all_windows()));
  EXPECT_EQ(desktop.calls(), std::vector<std::string>({R"(emit state-update {"state":{"z":1,"a":2}} to 'main')",
                                                     "emit connection-status null to ''"}));
  // A cut-off object, a byte that is not valid UTF-8, two values in one text and no text at all.
  for (const char* bad : {R"({"state":)", "\"\xff\"", "1 2", ""}) {
    EXPECT_FALSE(sink.emit("state-update", bad, core::EventTarget::main_window())) << bad;
  }
  // Still the two good events, so refused text never got as far as being emitted.
  EXPECT_EQ(desktop.calls().size(), 2u);
}

TEST(WindowCommands, MainWindowSpec) {
  const WindowSpec main = main_window_spec();
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.page, "index.html");
  EXPECT_EQ(main.title, "orvane2");
  // Width and height come first, then their minimums: 1400 by 800, not to shrink below 800 by 400.
  EXPECT_EQ(std::vector<int>({main.width, main.height, main.min_width, main.min_height}),
            std::vector<int>({1400, 800, 800, 400}));
  EXPECT_FALSE(main.always_on_top);
}

}  // namespace
}  // namespace orvane::app
