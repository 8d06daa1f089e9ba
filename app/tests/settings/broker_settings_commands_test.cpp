/*
 * Runs get_config and save_config by name, as the page does, and checks the answer against the
 * live settings, the file read back from disk, the credential store and the event sink. Together
 * the tests pin the order of a save: the payload is parsed, the login goes to the store, the debug
 * log moves, the file is written, and then the live settings change and the page is told. A
 * failure at one step leaves the later ones undone but does not undo the earlier ones, so moving a
 * step changes what a failed save leaves behind.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "settings_fixture.hpp"

namespace orvane::app {
namespace {

using testing::error_of;
using testing::no_keyring;
using testing::SettingsTest;

// The service and entry names of the login in the store. The refusal test passes one of them to
// the fake store, to choose which of the two writes fails.
const std::pair<std::string, std::string> kUser{"orvane", "username"};
const std::pair<std::string, std::string> kPassword{"orvane", "password"};

// What the dialog sends when the user saves the broker tab.
nlohmann::json dialog_payload() {
  // Built afresh on each call, so a test can edit its copy freely. The theme key is left out, and
  // the empty log file name means that the current one stays.
  return {{"broker_type", "ibkr"},
          {"base_url", "https://new.example/"},
          {"username", "trader"},
          {"password", "s3cret"},
          {"gateway_address", "10.0.0.2:4002"},
          {"client_id", 17},
          {"account_id", "U123"},
          {"allow_live", true},
          {"auto_connect_broker", true},
          {"debug_log_file", ""}};
}

class GetConfigTest : public SettingsTest {};

// The login has to come from the store, while the other nine values come from the live settings.
TEST_F(GetConfigTest, AnswersElevenKeysInOrderWithTheStoredLogin) {
  store_->put("orvane", "username", "trader");
  store_->put("orvane", "password", "s3cret");
  edit_live([](core::Orvane2Config& c) {
    c.broker.broker_type = core::BrokerType::Ibkr;
    c.broker.gateway_address = "127.0.0.1:4002";
    // A negative id shows that the number is signed and passes through unchanged.
    c.broker.client_id = -3;
    c.account = {"U9", true};
    c.theme = "dark";
    c.ui.auto_connect_broker = true;
    c.debug.log_file = "/var/tmp/o.log";
  });
  auto answer = call("get_config");
  ASSERT_TRUE(answer) << answer.error();
  // Comparing the dumped text pins the key order as well as the values, so a key added, renamed or
  // moved fails here.
  EXPECT_EQ(answer->dump(),
            R"({"broker_type":"ibkr","base_url":"https://dx.example/","username":"trader","password":"s3cret",)"
            R"("gateway_address":"127.0.0.1:4002","client_id":-3,"account_id":"U9","allow_live":true,)"
            R"("theme":"dark","auto_connect_broker":true,"debug_log_file":"/var/tmp/o.log"})");
}

// The login is answered whole or not at all: with a user name stored but no password, both texts
// come back empty. A failing keyring gives the same answer and no error.
TEST_F(GetConfigTest, AnUnreadableLoginShowsAsEmptyTexts) {
  struct Case {
    const char* name;
    std::function<void(testkit::FakeCredentialStore&)> arrange;
  };
  const Case cases[] = {
      {"nothing stored", [](testkit::FakeCredentialStore&) {}},
      {"password missing", [](testkit::FakeCredentialStore& s) { s.put("orvane", "username", "trader"); }},
      {"no keyring", [](testkit::FakeCredentialStore& s) { s.fail_all(no_keyring()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A store per case, so that an entry put by one case cannot be found by the next.
    auto store = std::make_shared<testkit::FakeCredentialStore>();
    c.arrange(*store);
    auto answer = call_with({store, {}}, "get_config");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["username"], "");
    EXPECT_EQ((*answer)["password"], "");
    // Unset values differ in form: the client id and the theme are null, the gateway and the
    // account are empty texts.
    EXPECT_EQ((*answer)["client_id"], nullptr);
    EXPECT_EQ((*answer)["gateway_address"], "");
    EXPECT_EQ((*answer)["account_id"], "");
    EXPECT_EQ((*answer)["theme"], nullptr);
  }
}

class SaveConfigTest : public SettingsTest {};

TEST_F(SaveConfigTest, WritesTheWholeFileKeepsWhatTheDialogDoesNotEditAndTellsThePage) {
  // Values that a save has to clear: a login and overrides held in the broker section, and a
  // top-level theme.
  edit_live([](core::Orvane2Config& c) {
    c.broker.username = "file-user";
    c.broker.password = "file-pass";
    c.broker.override_username = "over-user";
    c.broker.override_password = "over-pass";
    c.theme = "old-top";
  });
  const auto before = live();

  auto answer = call("save_config", {{"config", dialog_payload()}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, nullptr);

  EXPECT_EQ(store_->get("orvane", "username"), "trader");
  EXPECT_EQ(store_->get("orvane", "password"), "s3cret");

  // Starting from the settings before the save makes the comparison cover every section the dialog
  // does not edit.
  core::Orvane2Config expected = before;
  // The broker section is rebuilt from its defaults, not merged, which is how the old login and
  // overrides disappear.
  expected.broker = core::BrokerConfig{};
  expected.broker.broker_type = core::BrokerType::Ibkr;
  expected.broker.base_url = "https://new.example/";
  expected.broker.gateway_address = "10.0.0.2:4002";
  expected.broker.client_id = 17;
  expected.account = {"U123", true};
  expected.theme = std::nullopt;  // the dialog never sends it
  expected.ui.auto_connect_broker = true;
  EXPECT_EQ(live(), expected);
  EXPECT_EQ(reload(), expected);
  // There are two themes: the save clears the top-level one and leaves the one under ui as it was.
  EXPECT_EQ(live().ui.theme, "ui-dark");
  // The password belongs in the store alone; its plain text must not reach the file.
  EXPECT_EQ(config_text().find("s3cret"), std::string::npos);

  // One save, one event, sent to all windows and not just to the one that saved.
  ASSERT_EQ(sink_->count("hotkeys-updated"), 1u);
  EXPECT_EQ(sink_->last("hotkeys-updated")->payload, "null");
  EXPECT_TRUE(sink_->last("hotkeys-updated")->target.is_all_windows());
}

TEST_F(SaveConfigTest, MapsEachDialogValueToItsSetting) {
  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> edit;  // of the dialog's payload
    std::function<void(const core::Orvane2Config&)> check;
  };
  // The cases save one after another over the same settings. That works because each payload is
  // complete, so a value changed by one case is set again by the next.
  const Case cases[] = {
      {"only exact ibkr selects IBKR", [](nlohmann::json& p) { p["broker_type"] = "IBKR"; },
       [](const core::Orvane2Config& c) { EXPECT_EQ(c.broker.broker_type, core::BrokerType::DxTrade); }},
      {"any other text is DXtrade", [](nlohmann::json& p) { p["broker_type"] = "tws"; },
       [](const core::Orvane2Config& c) { EXPECT_EQ(c.broker.broker_type, core::BrokerType::DxTrade); }},
      {"no broker type is DXtrade", [](nlohmann::json& p) { p.erase("broker_type"); },
       [](const core::Orvane2Config& c) { EXPECT_EQ(c.broker.broker_type, core::BrokerType::DxTrade); }},
      {"empty gateway and account are none",
       [](nlohmann::json& p) {
         // Empty text means "not set" for these two, unlike the base URL, which stays an empty
         // text in the last case.
         p["gateway_address"] = "";
         p["account_id"] = "";
       },
       [](const core::Orvane2Config& c) {
         EXPECT_EQ(c.broker.gateway_address, std::nullopt);
         EXPECT_EQ(c.account.id, std::nullopt);
       }},
      {"null client id is none", [](nlohmann::json& p) { p["client_id"] = nullptr; },
       [](const core::Orvane2Config& c) { EXPECT_EQ(c.broker.client_id, std::nullopt); }},
      {"a theme sets the top-level one only", [](nlohmann::json& p) { p["theme"] = "light"; },
       [](const core::Orvane2Config& c) {
         EXPECT_EQ(c.theme, "light");
         EXPECT_EQ(c.ui.theme, "ui-dark");
       }},
      {"texts are kept as sent",
       [](nlohmann::json& p) {
         // Neither trimmed nor checked: the spaces around the account stay, and a key the command
         // does not know is ignored.
         p["base_url"] = "";
         p["account_id"] = " u1 ";
         p["unknown"] = 5;
       },
       [](const core::Orvane2Config& c) {
         EXPECT_EQ(c.broker.base_url, "");
         EXPECT_EQ(c.account.id, " u1 ");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto payload = dialog_payload();
    c.edit(payload);
    auto answer = call("save_config", {{"config", payload}});
    ASSERT_TRUE(answer) << answer.error();
    // The same check on both copies catches a value that goes live but is lost on its way through
    // the file.
    c.check(live());
    c.check(reload());
  }
}

TEST_F(SaveConfigTest, TouchesTheStoreOnlyForALoginWithSomethingInIt) {
  store_->put("orvane", "username", "kept");
  store_->put("orvane", "password", "kept-pass");
  auto payload = dialog_payload();
  payload["username"] = "";
  payload["password"] = "";
  ASSERT_TRUE(call("save_config", {{"config", payload}}));
  // With both fields empty the store is not even opened, so a user who leaves the login blank
  // keeps the one stored. The entries put above do not count as calls.
  EXPECT_TRUE(store_->calls().empty());
  EXPECT_EQ(store_->get("orvane", "username"), "kept");

  // One filled field is enough for both to be written, so the empty user name replaces "kept".
  payload["password"] = "only-pass";
  ASSERT_TRUE(call("save_config", {{"config", payload}}));
  EXPECT_EQ(store_->calls(), (std::vector<std::string>{"write orvane/username", "write orvane/password"}));
  EXPECT_EQ(store_->get("orvane", "username"), "");
  EXPECT_EQ(store_->get("orvane", "password"), "only-pass");
}

TEST_F(SaveConfigTest, AStoreThatRefusesTheLoginStopsBeforeAnythingElseChanges) {
  struct Case {
    const char* name;
    std::pair<std::string, std::string> failing;
    std::string answer;
    std::optional<std::string> username_after;  // the store writes the user name first
  };
  const Case cases[] = {
      {"user name", kUser,
       "Failed to save credentials: config error: Failed to save username to keyring: Couldn't access platform "
       "secure storage: The name org.freedesktop.secrets was not provided",
       std::nullopt},
      {"password", kPassword,
       "Failed to save credentials: config error: Failed to save password to keyring: Couldn't access platform "
       "secure storage: The name org.freedesktop.secrets was not provided",
       "trader"},
  };
  // Taken once, outside the loop: neither case may change the live settings.
  const auto before = live();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = std::make_shared<testkit::FakeCredentialStore>();
    store->fail(c.failing.first, c.failing.second, no_keyring());
    auto payload = dialog_payload();
    // A new log path makes the check below meaningful: the log would have moved if that step came
    // before the login.
    payload["debug_log_file"] = (root_ / "elsewhere/debug.log").string();
    EXPECT_EQ(error_of(call_with({store, {}}, "save_config", {{"config", payload}})), c.answer);
    // Nothing is rolled back: when the password is refused, the user name "trader" is already in
    // the store.
    EXPECT_EQ(store->get("orvane", "username"), c.username_after);
    EXPECT_EQ(live(), before);
    EXPECT_FALSE(config_written());
    EXPECT_EQ(core::debug_log_path(), saved_log_path_);
    EXPECT_EQ(sink_->count("hotkeys-updated"), 0u);
  }
}

TEST_F(SaveConfigTest, AFileThatCannotBeWrittenKeepsTheLiveSettingsButNotTheLogin) {
  block_config_dir();
  const auto before = live();
  auto answer = call("save_config", {{"config", dialog_payload()}});
  ASSERT_FALSE(answer);
  // Finding the text at position 0 means that the answer starts with it; what follows is left
  // open, as it depends on the system's own error.
  EXPECT_EQ(answer.error().rfind("Failed to save config: Failed to create config dir: ", 0), 0u) << answer.error();
  EXPECT_EQ(live(), before);
  EXPECT_EQ(sink_->count("hotkeys-updated"), 0u);

  // The login is read from the store and the rest from the live settings, so after this failure
  // the dialog shows the new login beside the old base URL.
  auto shown = call("get_config");
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ((*shown)["base_url"], "https://dx.example/");
  EXPECT_EQ((*shown)["username"], "trader");
  EXPECT_EQ((*shown)["password"], "s3cret");
}

TEST_F(SaveConfigTest, ANewDebugLogFileTakesOverBeforeTheWriteWithTheSwitchAsItWas) {
  // Turns logging on, so that the save can be seen to change the path and leave the switch alone.
  core::init_debug_log(live().debug.log_file, true);
  auto payload = dialog_payload();

  // An empty file name keeps the current one.
  ASSERT_TRUE(call("save_config", {{"config", payload}}));
  EXPECT_EQ(reload().debug.log_file, (root_ / "logs/debug.log").string());

  const auto moved = root_ / "moved/debug.log";
  payload["debug_log_file"] = moved.string();
  // Blocked only now, because the first save had to succeed.
  block_config_dir();
  EXPECT_FALSE(call("save_config", {{"config", payload}}));
  // The write failed, yet the lines already go to the new file.
  EXPECT_EQ(core::debug_log_path(), moved);
  EXPECT_TRUE(core::debug_log_enabled());
  // The log's path and the setting disagree at this point: the setting changes only after a
  // successful write.
  EXPECT_EQ(live().debug.log_file, (root_ / "logs/debug.log").string());
}

TEST_F(SaveConfigTest, RefusesAnUnreadablePayloadBeforeAnythingChanges) {
  struct Case {
    const char* name;
    nlohmann::json args;
    std::string answer;
  };
  // Both helpers change one key of a valid payload, so each refusal has a single cause.
  auto without = [](const char* key) {
    auto p = dialog_payload();
    p.erase(key);
    return p;
  };
  auto with = [](const char* key, nlohmann::json value) {
    auto p = dialog_payload();
    p[key] = std::move(value);
    return p;
  };
  const std::string prefix = "invalid args `config` for command `save_config`: ";
  // The two large ids lie one step outside the 32-bit range of -2147483648 to 2147483647. A wrong
  // text for the client id is quoted in the answer, but a number sent as the password is named
  // only by its type, so its value is not repeated. As an array, the payload needs at least 8
  // values and takes at most 11; 4 and 12 fall outside.
  const Case cases[] = {
      {"no config", nlohmann::json::object(), "command save_config missing required key config"},
      {"no base url", {{"config", without("base_url")}}, prefix + "missing field `base_url`"},
      {"no allow_live", {{"config", without("allow_live")}}, prefix + "missing field `allow_live`"},
      {"not a record", {{"config", "ibkr"}}, prefix + R"(invalid type: string "ibkr", expected struct ConfigPayload)"},
      {"client id too large",
       {{"config", with("client_id", 2147483648LL)}},
       prefix + "invalid value: integer `2147483648`, expected i32"},
      {"client id too small",
       {{"config", with("client_id", -2147483649LL)}},
       prefix + "invalid value: integer `-2147483649`, expected i32"},
      {"client id as text",
       {{"config", with("client_id", "17")}},
       prefix + R"(invalid type: string "17", expected i32)"},
      {"null text", {{"config", with("gateway_address", nullptr)}}, prefix + "invalid type: null, expected a string"},
      {"password not a text",
       {{"config", with("password", 271828)}},
       prefix + "invalid type: integer, expected a string"},
      {"too few values",
       {{"config", {"dxtrade", "https://x/", "u", "p"}}},
       prefix + "invalid length 4, expected struct ConfigPayload with 11 elements"},
      {"too many values",
       {{"config", {"dxtrade", "https://x/", "u", "p", "", nullptr, "A", false, nullptr, false, "", "extra"}}},
       prefix + "invalid length 12, expected fewer elements in array"},
  };
  const auto before = live();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(call("save_config", c.args)), c.answer);
  }
  // Checked once after the loop, which covers all the cases, since a store call by any of them
  // would still be listed.
  EXPECT_TRUE(store_->calls().empty());
  EXPECT_EQ(live(), before);
  EXPECT_FALSE(config_written());
}

TEST_F(SaveConfigTest, TakesTheValuesInOrderAsAnArrayWithTheDefaultsAfterTheRequiredOnes) {
  // Eight values, up to allow_live. The three left out take their defaults: no theme, no automatic
  // connection and an empty log file name.
  auto answer = call("save_config", {{"config", {"ibkr", "https://arr.example/", "", "", "gw:1", 4, "ACC", true}}});
  ASSERT_TRUE(answer) << answer.error();
  const auto saved = reload();
  EXPECT_EQ(saved.broker.broker_type, core::BrokerType::Ibkr);
  EXPECT_EQ(saved.broker.base_url, "https://arr.example/");
  EXPECT_EQ(saved.broker.gateway_address, "gw:1");
  EXPECT_EQ(saved.broker.client_id, 4);
  EXPECT_EQ(saved.account, (core::AccountConfig{"ACC", true}));
  EXPECT_EQ(saved.theme, std::nullopt);
  EXPECT_FALSE(saved.ui.auto_connect_broker);

  // Seven values stop short of allow_live. The count in the answer is the full 11, not the 8 that
  // would be enough.
  EXPECT_EQ(error_of(call("save_config", {{"config", {"ibkr", "https://arr.example/", "", "", "gw:1", 4, "ACC"}}})),
            "invalid args `config` for command `save_config`: invalid length 7, expected struct ConfigPayload with "
            "11 elements");
}

}  // namespace
}  // namespace orvane::app
