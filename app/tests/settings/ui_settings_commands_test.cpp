/*
 * Drives the theme, order and hotkey commands through the fixture's dispatcher and compares up to
 * three views of each outcome: the answer text, the live configuration and the config.toml read
 * back from the temporary folder. A successful save must leave the last two equal, while refused
 * arguments must leave the live configuration as it was and no file behind. The tests start from
 * the fixture's initial_config, so values such as splash_timeout_secs 7 and the theme "ui-dark"
 * come from there. Hotkey saves are also followed into the recording sink, which must hear of a
 * save only after its write succeeded.
 */
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>
#include <vector>

#include "settings_fixture.hpp"

namespace orvane::app {
namespace {

using testing::error_of;
using testing::SettingsTest;

// The quantity is the integer 5 on purpose: the command has to take a whole number and keep it as
// 5.0. The keys follow the order in which the answers print them.
nlohmann::json order_settings() {
  return {{"default_order_type", "market"}, {"default_quantity", 5},      {"default_tif", "GTC"},
          {"default_price_offset", 0.02},   {"close_order_type", "stop"}, {"close_price_offset", -0.5}};
}

// What order_settings() must become once decoded, so the two have to be changed together.
const core::OrderConfig kSentOrders{"market", 5.0, "GTC", 0.02, "stop", -0.5};

class UiSettingsTest : public SettingsTest {};

// The rows walk the fallback: the ui section's theme first, then the top-level one, then null.
// Answers are compared as text, so the key order and the bare 7 are part of what is checked.
TEST_F(UiSettingsTest, GetUiSettingsPrefersTheUiSectionsTheme) {
  struct Case {
    std::optional<std::string> ui_theme;
    std::optional<std::string> top_theme;
    std::string answer;
  };
  const Case cases[] = {
      {"ui-dark", "top", R"({"splash_timeout_secs":7,"theme":"ui-dark","auto_connect_broker":true})"},
      {std::nullopt, "top", R"({"splash_timeout_secs":7,"theme":"top","auto_connect_broker":true})"},
      {std::nullopt, std::nullopt, R"({"splash_timeout_secs":7,"theme":null,"auto_connect_broker":true})"},
  };
  for (const auto& c : cases) {
    edit_live([&](core::Orvane2Config& config) {
      // Both themes are set on each round, because the live configuration carries over from the
      // round before.
      config.ui.theme = c.ui_theme;
      config.theme = c.top_theme;
      config.ui.auto_connect_broker = true;
    });
    EXPECT_EQ(error_of(call("get_ui_settings")), "<ok: " + c.answer + ">");
  }
}

// "default" and the empty string both clear the stored theme. The match is case-sensitive, so
// "Default" is kept as an ordinary name.
TEST_F(UiSettingsTest, SaveThemeSetsOnlyTheTopLevelTheme) {
  struct Case {
    std::string sent;
    std::optional<std::string> stored;
  };
  const Case cases[] = {
      {"default", std::nullopt}, {"", std::nullopt}, {"Default", "Default"}, {"solarized", "solarized"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    // Starting from a set value makes clearing visible; an already empty theme would look the same
    // whether or not the command did anything.
    edit_live([](core::Orvane2Config& config) { config.theme = "before"; });
    EXPECT_EQ(error_of(call("save_theme", {{"theme", c.sent}})), "<ok: null>");
    EXPECT_EQ(live().theme, c.stored);
    const auto saved = reload();
    EXPECT_EQ(saved.theme, c.stored);
    EXPECT_EQ(saved.ui.theme, "ui-dark");
    // The page still sees "ui-dark" after the save, because the ui section's theme takes
    // precedence over the one just stored.
    EXPECT_EQ((*call("get_ui_settings"))["theme"], "ui-dark");
  }
  EXPECT_EQ(error_of(call("save_theme", {{"theme", 3}})),
            "invalid args `theme` for command `save_theme`: invalid type: integer `3`, expected a string");
  EXPECT_EQ(error_of(call("save_theme")), "command save_theme missing required key theme");
  EXPECT_EQ(sink_->events().size(), 0u);
}

TEST_F(UiSettingsTest, OrderSettingsRoundTripInFieldOrderWithWholeNumbersAsFloats) {
  // These are the default order settings except for the quantity, which initial_config sets to
  // 300.
  EXPECT_EQ(error_of(call("get_order_settings")),
            R"(<ok: {"default_order_type":"limit","default_quantity":300.0,"default_tif":"DAY",)"
            R"("default_price_offset":0.0,"close_order_type":"limit","close_price_offset":0.0}>)");

  auto with_extra = order_settings();
  // An unknown key is ignored rather than refused or taken as an alias: the quantity stays 5, not
  // 9.
  with_extra["defaultQuantity"] = 9;
  EXPECT_EQ(error_of(call("save_order_settings", {{"settings", with_extra}})), "<ok: null>");
  EXPECT_EQ(live().orders, kSentOrders);
  EXPECT_EQ(reload().orders, kSentOrders);
  EXPECT_EQ(error_of(call("get_order_settings")),
            R"(<ok: {"default_order_type":"market","default_quantity":5.0,"default_tif":"GTC",)"
            R"("default_price_offset":0.02,"close_order_type":"stop","close_price_offset":-0.5}>)");

  // The settings may also come as a plain array, read by position in field order: 2 becomes the
  // quantity and 0 the default price offset.
  EXPECT_EQ(error_of(call("save_order_settings", {{"settings", {"limit", 2, "IOC", 0, "market", 0.1}}})), "<ok: null>");
  EXPECT_EQ(reload().orders, (core::OrderConfig{"limit", 2.0, "IOC", 0.0, "market", 0.1}));
}

TEST_F(UiSettingsTest, SaveOrderSettingsRefusesAnythingButSixValuesOfTheirTypes) {
  // This helper and the next start from a good payload and spoil one key, so a refusal can only
  // come from that key.
  auto without = [](const char* key) {
    auto s = order_settings();
    s.erase(key);
    return s;
  };
  auto with = [](const char* key, nlohmann::json value) {
    auto s = order_settings();
    s[key] = std::move(value);
    return s;
  };
  const std::string prefix = "invalid args `settings` for command `save_order_settings`: ";
  // A missing `settings` key has its own wording without the prefix; the other rows fail while the
  // value is decoded. Arrays of 5 and 7 values sit on either side of the accepted length of 6 and
  // get different texts.
  const std::pair<nlohmann::json, std::string> cases[] = {
      {nlohmann::json::object(), "command save_order_settings missing required key settings"},
      {{{"settings", without("close_price_offset")}}, prefix + "missing field `close_price_offset`"},
      {{{"settings", with("default_quantity", "5")}}, prefix + R"(invalid type: string "5", expected f64)"},
      {{{"settings", with("default_tif", nullptr)}}, prefix + "invalid type: null, expected a string"},
      {{{"settings", {"limit", 2, "IOC", 0, "market"}}},
       prefix + "invalid length 5, expected struct OrderSettingsPayload with 6 elements"},
      {{{"settings", {"limit", 2, "IOC", 0, "market", 0, 1}}},
       prefix + "invalid length 7, expected fewer elements in array"},
      {{{"settings", true}}, prefix + "invalid type: boolean `true`, expected struct OrderSettingsPayload"},
  };
  const auto before = live();
  for (const auto& [args, answer] : cases) {
    EXPECT_EQ(error_of(call("save_order_settings", args)), answer);
  }
  // One comparison after the loop covers all the rows, since a change made by any of them would
  // still be there. The file check works because no save succeeds earlier in this test.
  EXPECT_EQ(live(), before);
  EXPECT_FALSE(config_written());
}

TEST_F(UiSettingsTest, SaveHotkeysReplacesTheListWholeAndTellsEveryWindow) {
  // Three accepted shapes: a full object, an object without a quantity, and an array that stops
  // after key and action. The camel-case "priceOffset" is an unknown key, so its 0.1 is dropped
  // and the binding ends with no offset.
  const nlohmann::json sent =
      nlohmann::json::array({{{"key", "Shift+B"}, {"action", "buy"}, {"quantity", 200}, {"price_offset", 0.05}},
                             {{"key", "Shift+S"}, {"action", "sell"}, {"priceOffset", 0.1}},
                             {"Esc", "cancel_all"}});
  EXPECT_EQ(error_of(call("save_hotkeys", {{"hotkeys", sent}})), "<ok: null>");
  const std::vector<core::HotkeyBinding> expected{{"Shift+B", "buy", 200.0, 0.05},
                                                  {"Shift+S", "sell", std::nullopt, std::nullopt},
                                                  {"Esc", "cancel_all", std::nullopt, std::nullopt}};
  // The F1 binding from initial_config must be gone, which shows that the list is replaced and not
  // merged.
  EXPECT_EQ(live().hotkeys, expected);
  EXPECT_EQ(reload().hotkeys, expected);
  // A fatal check, because the next lines dereference the last recorded event.
  ASSERT_EQ(sink_->count("hotkeys-updated"), 1u);
  EXPECT_EQ(sink_->last("hotkeys-updated")->payload, "null");
  EXPECT_TRUE(sink_->last("hotkeys-updated")->target.is_all_windows());

  // An empty list is a valid save: it removes the bindings and is announced like any other,
  // bringing the count to 2.
  EXPECT_EQ(error_of(call("save_hotkeys", {{"hotkeys", nlohmann::json::array()}})), "<ok: null>");
  EXPECT_TRUE(reload().hotkeys.empty());
  EXPECT_EQ(sink_->count("hotkeys-updated"), 2u);

  // A failed emit changes nothing of the answer.
  sink_->fail_with("window gone");
  EXPECT_EQ(error_of(call("save_hotkeys", {{"hotkeys", sent}})), "<ok: null>");
}

TEST_F(UiSettingsTest, SaveHotkeysRefusesAnUnreadableListAndTellsNobody) {
  const std::string prefix = "invalid args `hotkeys` for command `save_hotkeys`: ";
  // The array holding only "F1" is too short because the action is required too, whereas a
  // two-value array is accepted. The nested array() calls keep the braces from being read as an
  // object.
  const std::pair<nlohmann::json, std::string> cases[] = {
      {{{"hotkeys", {{"key", "F1"}}}}, prefix + "invalid type: map, expected a sequence"},
      {{{"hotkeys", nlohmann::json::array({{{"action", "buy"}}})}}, prefix + "missing field `key`"},
      {{{"hotkeys", nlohmann::json::array({nlohmann::json::array({"F1"})})}},
       prefix + "invalid length 1, expected struct HotkeyBinding with 4 elements"},
      {{{"hotkeys", nlohmann::json::array({5})}}, prefix + "invalid type: integer `5`, expected struct HotkeyBinding"},
  };
  const auto before = live();
  for (const auto& [args, answer] : cases) {
    EXPECT_EQ(error_of(call("save_hotkeys", args)), answer);
  }
  EXPECT_EQ(live(), before);
  EXPECT_FALSE(config_written());
  EXPECT_EQ(sink_->count("hotkeys-updated"), 0u);
}

// Every saving command against a folder that cannot be made: its own answer text, and whether the change
// stays in memory.
TEST_F(UiSettingsTest, AFailedWriteAnswersEachCommandsTextAndKeepsItsInMemoryRule) {
  struct Case {
    const char* command;
    nlohmann::json args;
    std::string prefix;
    // Tells whether the live configuration holds the sent change.
    std::function<bool(const core::Orvane2Config&)> changed;
  };
  // save_theme puts "Failed to save config: " in front of the folder error, while the other two
  // pass that error on as it is.
  const Case cases[] = {
      {"save_theme",
       {{"theme", "neon"}},
       "Failed to save config: Failed to create config dir: ",
       [](const core::Orvane2Config& c) { return c.theme == "neon"; }},
      {"save_order_settings",
       {{"settings", order_settings()}},
       "Failed to create config dir: ",
       [](const core::Orvane2Config& c) { return c.orders == kSentOrders; }},
      {"save_hotkeys",
       {{"hotkeys", nlohmann::json::array({{"F9", "flat"}})}},
       "Failed to create config dir: ",
       [](const core::Orvane2Config& c) { return c.hotkeys.size() == 1 && c.hotkeys[0].key == "F9"; }},
  };
  block_config_dir();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto answer = call(c.command, c.args);
    ASSERT_FALSE(answer);
    // rfind from position 0 is a starts-with test; the rest of the message is left open.
    EXPECT_EQ(answer.error().rfind(c.prefix, 0), 0u) << answer.error();
    EXPECT_TRUE(c.changed(live()));
  }
  // The hotkeys did change in memory, but windows are not told about a list that was not written.
  EXPECT_EQ(sink_->count("hotkeys-updated"), 0u);
  // A later save that succeeds writes every change held in memory.
  std::filesystem::remove(dirs_.config / "quillmark");
  // Removing the plain file lets the folder be created again. The theme sent is the one already in
  // memory, so the orders and hotkeys found in the file must come from the earlier failed saves.
  ASSERT_TRUE(call("save_theme", {{"theme", "neon"}}));
  EXPECT_EQ(reload(), live());
  EXPECT_EQ(reload().orders, kSentOrders);
}

// Saves from every command at once: each holds the lock across its write, so the file ends as the last
// configuration any of them left.
TEST_F(UiSettingsTest, ConcurrentSavesNeverLeaveAStaleFile) {
  std::vector<std::future<Answer>> answers;
  for (int i = 0; i < 20; ++i) {
    // The promise is shared so that the callback can be copied and still has it when the answer
    // comes, after this loop round has ended.
    auto promise = std::make_shared<std::promise<Answer>>();
    answers.push_back(promise->get_future());
    auto done = [promise](Answer a) { promise->set_value(std::move(a)); };
    auto settings = order_settings();
    // The loop index goes into each saved value, so a file left by an earlier save differs from
    // the final state.
    settings["default_quantity"] = i;
    // Twenty rounds give 7 theme saves, 7 order saves and 6 hotkey saves, overlapping on one
    // configuration.
    switch (i % 3) {
      case 0:
        dispatcher_.invoke("save_theme", {{"theme", "t" + std::to_string(i)}}, "main", done);
        break;
      case 1:
        dispatcher_.invoke("save_order_settings", {{"settings", settings}}, "main", done);
        break;
      default:
        dispatcher_.invoke("save_hotkeys", {{"hotkeys", nlohmann::json::array({{"F" + std::to_string(i), "buy"}})}},
                           "main", done);
    }
  }
  for (auto& answer : answers) {
    // The time limit turns a save that never answers into a failure instead of a hang.
    ASSERT_EQ(answer.wait_for(testkit::kAnswerLimit), std::future_status::ready);
    auto a = answer.get();
    EXPECT_TRUE(a) << a.error();
  }
  // The saves may finish in any order, so the file is compared with the live state and not with
  // fixed values. live() uses try_lock and needs the lock to be free, hence the wait for all
  // answers first.
  EXPECT_EQ(reload(), live());
}

}  // namespace
}  // namespace orvane::app
