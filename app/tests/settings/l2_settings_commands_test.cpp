/*
 * Runs get_l2_settings and save_l2_settings against a fake credential store and a session that
 * records each restart asked of it. A save takes the new values live and stores or deletes the API
 * key, then writes the file, then restarts the market-depth session if one is running. A failed
 * write stops before the restart but keeps the live values and the key. A key failure stops
 * nothing: it is held back and either answered at the end or, when another error takes the answer,
 * logged. The depth is not part of the save, and the running session has its own.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "settings_fixture.hpp"

namespace orvane::app {
namespace {

using testing::error_of;
using testing::no_keyring;
using testing::SettingsTest;
using Call = testing::StandInL2Session::Call;

// The nine keys the dialog sends.
nlohmann::json dialog_args(std::string api_key = "key-1") {
  // The keys are in camel case here, while get_l2_settings answers in snake case. The spaces
  // around the tunnel host are there to show that it is stored untrimmed.
  return {{"remote", "wss://md.example/ws"},
          {"apiKey", std::move(api_key)},
          {"protocol", "quic-tunnel"},
          {"quicUrl", "https://md.example:4433"},
          {"tunnelQuicUrl", "https://tunnel.example:4433"},
          {"tunnelIbkrHost", " 10.1.1.1:4002 "},
          {"brokerTunnel", true},
          {"luldEnabled", true},
          {"marketDataSource", "Broker"}};
}

class L2SettingsTest : public SettingsTest {};

TEST_F(L2SettingsTest, GetAnswersTheConfiguredValuesAndTheKeyTheStoreFinds) {
  struct Case {
    const char* name;
    std::function<void(testkit::FakeCredentialStore&)> arrange;
    std::string key;
  };
  // The own entry is looked up first, and an empty one still counts as found, so the fallback is
  // used only when there is no own entry. A keyring that fails gives an empty key, not an error.
  const Case cases[] = {
      {"own entry", [](testkit::FakeCredentialStore& s) { s.put("orvane2-l2", "api-key", "own"); }, "own"},
      {"empty own entry hides the fallback",
       [](testkit::FakeCredentialStore& s) {
         s.put("orvane2-l2", "api-key", "");
         s.put("quillmark-depthscope-gui", "api-key", "old");
       },
       ""},
      {"fallback entry", [](testkit::FakeCredentialStore& s) { s.put("quillmark-depthscope-gui", "api-key", "old"); },
       "old"},
      {"no keyring", [](testkit::FakeCredentialStore& s) { s.fail_all(no_keyring()); }, ""},
  };
  set_session("AAPL", true, 30);  // the running depth is not the configured one
  const auto l2 = live().l2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = std::make_shared<testkit::FakeCredentialStore>();
    c.arrange(*store);
    auto answer = call_with({store, {}}, "get_l2_settings");
    ASSERT_TRUE(answer) << answer.error();
    // The ordered type keeps the keys as inserted, so comparing the dumps pins their order too;
    // plain json would sort them.
    nlohmann::ordered_json expected;
    expected["remote"] = l2.remote;
    expected["api_key"] = c.key;
    expected["protocol"] = "ws";
    expected["quic_url"] = l2.quic_url;
    expected["tunnel_quic_url"] = l2.tunnel_quic_url;
    expected["tunnel_ibkr_host"] = "";
    expected["broker_tunnel"] = false;
    expected["luld_enabled"] = false;
    // The configured depth, not the 30 of the running session.
    expected["depth"] = 25;
    expected["market_data_source"] = "ibkr";
    EXPECT_EQ(answer->dump(), expected.dump());
  }
}

TEST_F(L2SettingsTest, SaveStoresEightValuesAsSentKeepsTheDepthAndStoresTheKey) {
  auto answer = call("save_l2_settings", dialog_args());
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, nullptr);
  EXPECT_EQ(store_->get("orvane2-l2", "api-key"), "key-1");

  // Copied after the save, so the live comparison proves only the eight values set below; the
  // depth is pinned by its own check, and the rest by the comparison with the file.
  core::L2Config expected = live().l2;
  expected.remote = "wss://md.example/ws";
  expected.protocol = "quic-tunnel";
  expected.quic_url = "https://md.example:4433";
  expected.tunnel_quic_url = "https://tunnel.example:4433";
  expected.tunnel_ibkr_host = " 10.1.1.1:4002 ";
  expected.broker_tunnel = true;
  expected.luld_enabled = true;
  expected.market_data_source = "Broker";
  EXPECT_EQ(expected.depth, 25u);
  EXPECT_EQ(live().l2, expected);
  EXPECT_EQ(reload().l2, expected);
  EXPECT_EQ(reload().hotkeys, live().hotkeys);
  // The key goes to the store alone and must not appear in the file.
  EXPECT_EQ(config_text().find("key-1"), std::string::npos);
  // No session is running in this test, so there is nothing to restart.
  EXPECT_TRUE(l2_session_.calls().empty());
}

TEST_F(L2SettingsTest, AnEmptyKeyDeletesOnlyTheOwnEntry) {
  store_->put("orvane2-l2", "api-key", "own");
  store_->put("quillmark-depthscope-gui", "api-key", "old");
  ASSERT_TRUE(call("save_l2_settings", dialog_args("")));
  EXPECT_EQ(store_->get("orvane2-l2", "api-key"), std::nullopt);
  EXPECT_EQ(store_->get("quillmark-depthscope-gui", "api-key"), "old");
  auto shown = call("get_l2_settings");
  ASSERT_TRUE(shown) << shown.error();
  // Clearing the own entry uncovers the fallback, so the dialog shows "old" after the user emptied
  // the field.
  EXPECT_EQ((*shown)["api_key"], "old");

  // Nothing left to delete is no failure.
  auto again = call("save_l2_settings", dialog_args(""));
  EXPECT_TRUE(again) << again.error();
}

// What the user reads when the store fails, and what the log keeps: the settings go through either way.
TEST_F(L2SettingsTest, AStoreFailureIsReportedOnlyWhenAKeyWasNotStored) {
  const std::string no_store =
      "Couldn't access platform secure storage: The name org.freedesktop.secrets was not provided";
  const std::string refused = "Platform secure storage failure: write refused";
  struct Case {
    const char* name;
    std::string key;
    platform::CredentialError failure;
    bool file_fails;
    std::optional<std::string> session_error;
    std::string answer;                 // how the answer begins ("<ok: null>": success)
    std::optional<std::string> warned;  // the warning in the log, if any
  };
  // A key that could not be stored is an error for the user. A failed delete is one only if the
  // store could be reached; with no store there was nothing to delete, and a warning is enough. If
  // the write or the restart fails as well, that error becomes the answer and the key's failure
  // moves to the log.
  const Case cases[] = {
      {"key not stored", "key-2", no_keyring(), false, std::nullopt, "Failed to save API key: " + no_store,
       std::nullopt},
      {"key refused by a reachable store", "key-2", platform::CredentialError::platform_failure("write refused"), false,
       std::nullopt, "Failed to save API key: " + refused, std::nullopt},
      {"nothing to delete from: no store", "", no_keyring(), false, std::nullopt, "<ok: null>",
       "Failed to delete API key: " + no_store},
      {"delete refused by a reachable store", "", platform::CredentialError::platform_failure("write refused"), false,
       std::nullopt, "Failed to delete API key: " + refused, std::nullopt},
      {"the file fails too", "key-3", no_keyring(), true, std::nullopt,
       "Failed to create config dir: ", "Failed to save API key: " + no_store},
      {"the restart fails too", "key-3", no_keyring(), false, "API key is required for quic-tunnel mode",
       "API key is required for quic-tunnel mode", "Failed to save API key: " + no_store},
      {"no store, and the file fails", "", no_keyring(), true, std::nullopt,
       "Failed to create config dir: ", "Failed to delete API key: " + no_store},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = std::make_shared<testkit::FakeCredentialStore>();
    store->fail_all(c.failure);
    testing::StandInL2Session session;
    if (c.session_error) session.fail_with(*c.session_error);
    // A connected session in each case, so that a restart is due whenever the file is written.
    set_session("MSFT", true, 10);
    if (c.file_fails) block_config_dir();

    ::testing::internal::CaptureStdout();
    const auto answer = error_of(call_with({store, session.connect()}, "save_l2_settings", dialog_args(c.key)));
    const auto log = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(answer.rfind(c.answer, 0), 0u) << answer;
    // The check above looks only at how the answer begins; this one also catches a key failure
    // added behind another error.
    EXPECT_EQ(answer.find("API key: ") != std::string::npos, c.answer.find("API key: ") != std::string::npos)
        << "no prefix on the other texts: " << answer;
    if (c.warned) {
      EXPECT_NE(log.find(*c.warned), std::string::npos) << log;
    } else {
      // A failure told to the user is not logged as well.
      EXPECT_EQ(log.find("API key: "), std::string::npos) << log;
    }
    // The keys in the table start with "key-", so this finds either of them anywhere in the log.
    EXPECT_EQ(log.find("key-"), std::string::npos) << "the key itself is never logged";
    EXPECT_EQ(live().l2.protocol, "quic-tunnel");
    if (c.file_fails) {
      EXPECT_TRUE(session.calls().empty());
      // Unblocks the config directory, or the next case could not write its file.
      std::filesystem::remove(dirs_.config / "quillmark");
    } else {
      // Written and restarted all the same.
      EXPECT_EQ(reload().l2.protocol, "quic-tunnel");
      EXPECT_EQ(session.calls().size(), 1u);
    }
    // Back to the old protocol, so that the next case has to change it again to pass.
    edit_live([](core::Orvane2Config& config) { config.l2.protocol = "ws"; });
  }
}

TEST_F(L2SettingsTest, RestartsARunningSessionAtTheDepthOfAtLeastTen) {
  struct Case {
    const char* name;
    std::optional<std::string> symbol;
    bool connected;
    std::uint64_t depth;
    std::optional<std::string> stand_in_error;
    std::string answer;
    std::vector<Call> calls;
    std::uint64_t depth_after;
  };
  // A restart needs both a symbol and a connection. The symbol is trimmed and put in upper case by
  // Unicode rules: the no-break and ideographic spaces go, and the sharp s becomes "SS". A depth
  // of 5 is raised to 10, while 20 stays. A blank symbol is refused before the depth is touched,
  // so that stays 5. A session that refuses has still been called, and its error is the answer.
  const Case cases[] = {
      {"no active symbol", std::nullopt, true, 5, std::nullopt, "<ok: null>", {}, 5},
      {"session not connected", "AAPL", false, 5, std::nullopt, "<ok: null>", {}, 5},
      {"shallow session", " aapl\t", true, 5, std::nullopt, "<ok: null>", {{"AAPL", 10}}, 10},
      {"deep session", "msft", true, 20, std::nullopt, "<ok: null>", {{"MSFT", 20}}, 20},
      {"unicode space and case",
       "\u00a0stra\u00dfe\u3000",
       true,
       10,
       std::nullopt,
       "<ok: null>",
       {{"STRASSE", 10}},
       10},
      {"blank symbol", " \t ", true, 5, std::nullopt, "Symbol cannot be empty", {}, 5},
      {"session refuses",
       "SPY",
       true,
       10,
       "API key is required for quic-tunnel mode",
       "API key is required for quic-tunnel mode",
       {{"SPY", 10}},
       10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::StandInL2Session session;
    if (c.stand_in_error) session.fail_with(*c.stand_in_error);
    set_session(c.symbol, c.connected, c.depth);
    EXPECT_EQ(error_of(call_with({store_, session.connect()}, "save_l2_settings", dialog_args())), c.answer);
    EXPECT_EQ(session.calls(), c.calls);
    EXPECT_EQ(session_depth(), c.depth_after);
    // Raising the session's depth must not leak into the configured one.
    EXPECT_EQ(live().l2.depth, 25u);
  }
}

TEST_F(L2SettingsTest, AFailedWriteKeepsTheNewValuesLiveAndRestartsNothing) {
  set_session("AAPL", true, 10);
  block_config_dir();
  auto answer = call("save_l2_settings", dialog_args());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().rfind("Failed to create config dir: ", 0), 0u) << answer.error();
  // The session for AAPL is running, but it is not restarted on settings that were not saved.
  EXPECT_TRUE(l2_session_.calls().empty());
  EXPECT_EQ(store_->get("orvane2-l2", "api-key"), "key-1");
  auto shown = call("get_l2_settings");
  ASSERT_TRUE(shown) << shown.error();
  // The live values are not rolled back, so the dialog shows settings that the file does not hold.
  EXPECT_EQ((*shown)["protocol"], "quic-tunnel");
  EXPECT_EQ((*shown)["api_key"], "key-1");
}

TEST_F(L2SettingsTest, WithoutTheMarketDepthSessionARunningSessionCannotRestart) {
  set_session("AAPL", true, 10);
  EXPECT_EQ(error_of(call_with({store_, {}}, "save_l2_settings", dialog_args())),
            "market-depth session is not available in this build");
  // The missing session is noticed only at the restart, after the file was written, so the
  // settings are saved although the call fails.
  EXPECT_EQ(reload().l2.protocol, "quic-tunnel");
}

TEST_F(L2SettingsTest, RefusesMissingAndMistypedArgumentsBeforeAnythingChanges) {
  struct Case {
    const char* name;
    const char* key;
    std::optional<nlohmann::json> value;  // none: the key is left out
    std::string answer;
  };
  // The text sent for a switch is quoted in the answer, but a number sent as the API key is named
  // only by its type, which keeps its value out of the message.
  const Case cases[] = {
      {"no api key", "apiKey", std::nullopt, "command save_l2_settings missing required key apiKey"},
      {"no source", "marketDataSource", std::nullopt, "command save_l2_settings missing required key marketDataSource"},
      {"null text", "remote", nlohmann::json(nullptr),
       "invalid args `remote` for command `save_l2_settings`: invalid type: null, expected a string"},
      {"text for a switch", "brokerTunnel", nlohmann::json("yes"),
       R"(invalid args `brokerTunnel` for command `save_l2_settings`: invalid type: string "yes", expected a boolean)"},
      {"key not a text", "apiKey", nlohmann::json(31415926),
       "invalid args `apiKey` for command `save_l2_settings`: invalid type: integer, expected a string"},
  };
  const auto before = live();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Valid arguments with one key changed or removed, so each answer has a single cause.
    auto args = dialog_args();
    if (c.value) {
      args[c.key] = *c.value;
    } else {
      args.erase(c.key);
    }
    EXPECT_EQ(error_of(call("save_l2_settings", args)), c.answer);
  }
  // The arguments are all read before the first effect: even a bad apiKey or marketDataSource
  // leaves the store, the live settings and the file as they were.
  EXPECT_TRUE(store_->calls().empty());
  EXPECT_EQ(live(), before);
  EXPECT_FALSE(config_written());
}

}  // namespace
}  // namespace orvane::app
