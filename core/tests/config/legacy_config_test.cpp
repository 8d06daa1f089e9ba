/*
 * Exercises the older configuration file below APPDATA: finding it, reading it, moving its login
 * into the credential store, and taking its settings over at start-up. The fixture supplies the
 * environment, folders and file helpers, and a fake store that records writes and can be told to
 * fail. Loading takes the login out of the returned settings in each case tried, but the file is
 * rewritten only after both username and password were stored. Tests therefore compare three
 * things: the returned value, the store and the text on disk.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "config_folders.hpp"
#include "core/config/legacy_config.hpp"
#include "config_printers.hpp"
#include "core/config/orvane2_config.hpp"
#include "testkit/fake_credential_store.hpp"

namespace orvane::core {
namespace {

namespace fs = std::filesystem;
using platform::CredentialError;
using testkit::FakeCredentialStore;

// Each test gets a new fixture object, so the store starts with no entries, no recorded calls and
// no planned failures.
class LegacyFile : public testing::ConfigFolders {
 protected:
  FakeCredentialStore store;
};

TEST_F(LegacyFile, PathComesFromAppdataLiterally) {
  set_env("APPDATA", "/srv/profile/Roaming");
  auto path = legacy_config_path();
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, fs::path("/srv/profile/Roaming/orvane/config.toml"));

  // Unset, empty and ill-formed UTF-8 (the byte 0xff never occurs in UTF-8) all end in the same
  // error, so a caller sees one kind of "no folder".
  for (std::optional<std::string> unusable : {std::optional<std::string>(), std::optional<std::string>(""),
                                              std::optional<std::string>("/bad\xff")}) {
    set_env("APPDATA", unusable);
    auto none = legacy_config_path();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().to_string(), "config error: Cannot determine APPDATA directory");
  }
}

// Walks one path through four states. Text that is not UTF-8 counts as a failure to read, not to
// parse, because the encoding is judged before the TOML is.
TEST_F(LegacyFile, LoadErrorTexts) {
  const std::string path = legacy_file().string();
  auto missing = Config::load();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            CoreError::config("Config file not found: " + path + ". Copy config.example.toml to " + path));

  write_file(legacy_file(), "[tui]\nrefresh_ms = 100\n");
  auto no_broker = Config::load();
  ASSERT_FALSE(no_broker);
  // rfind with position 0 matches only at the start, so this is a prefix test; the rest of the
  // message comes from the parser and is left open.
  EXPECT_EQ(no_broker.error().to_string().rfind("config error: Failed to parse " + path + ": ", 0), 0u);

  write_file(legacy_file(), "[broker]\nbase_url = \"\xff\"\n");
  auto not_utf8 = Config::load();
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().to_string().rfind("config error: Failed to read " + path + ": ", 0), 0u);

  // The file has to go first, since a directory cannot be created where a regular file stands. A
  // directory at the path exists, so the error is "Failed to read" and not "not found".
  fs::remove(legacy_file());
  fs::create_directories(legacy_file());
  auto folder = Config::load();
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().to_string().rfind("config error: Failed to read " + path + ": ", 0), 0u);
}

struct TuiCase {
  const char* name;
  std::string toml;
  std::optional<TuiConfig> expected;  // nothing: the file does not load
};

class LegacyTui : public ::testing::TestWithParam<TuiCase> {};

// The case text goes before [broker] so that forms such as "tui = []" stay at the top level.
TEST_P(LegacyTui, Case) {
  auto read = Config::from_toml(GetParam().toml + "\n[broker]\nbase_url = \"u\"\n");
  if (!GetParam().expected) {
    EXPECT_FALSE(read);
    return;
  }
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->tui, *GetParam().expected);
}

// The refresh time must be a non-negative integer: 100.0 is refused although it is whole. By
// position the first element is refresh_ms and the second debug_log; a third is skipped, and an
// empty array leaves both at their defaults.
INSTANTIATE_TEST_SUITE_P(
    Sections, LegacyTui,
    ::testing::Values(TuiCase{"Missing", "", TuiConfig{100, std::nullopt}},
                      TuiCase{"Table", "[tui]\nrefresh_ms = 250\ndebug_log = \"t.log\"\nother = 1", TuiConfig{250, "t.log"}},
                      TuiCase{"ArrayOfThree", "tui = [50, \"t.log\", { any = true }]", TuiConfig{50, "t.log"}},
                      TuiCase{"EmptyArray", "tui = []", TuiConfig{100, std::nullopt}},
                      TuiCase{"FloatRefresh", "[tui]\nrefresh_ms = 100.0", std::nullopt},
                      TuiCase{"NegativeRefresh", "[tui]\nrefresh_ms = -1", std::nullopt},
                      TuiCase{"TuiAsText", "tui = \"fast\"", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LegacyReadErrors, NameTheRecords) {
  auto tui = Config::from_toml("tui = \"fast\"\n[broker]\nbase_url = \"u\"\n");
  ASSERT_FALSE(tui);
  EXPECT_NE(tui.error().find("struct TuiConfig"), std::string::npos) << tui.error();
}

TEST_F(LegacyFile, CompleteLoginMovesToTheStoreAndOutOfTheFile) {
  write_file(legacy_file(),
             "# my old settings\ntheme = \"dark\"\n[broker]\nbase_url = \"https://dx\"\nusername = \"trader\"\n"
             "password = \"s3cret\"\n[account]\nid = \"ACC\"\n[tui]\nrefresh_ms = 250\n[[hotkeys]]\nkey = \"F1\"\n"
             "action = \"buy\"\n");

  auto legacy = load_legacy_config(store);
  ASSERT_TRUE(legacy);
  EXPECT_EQ(legacy->broker.username, std::nullopt);
  EXPECT_EQ(legacy->broker.password, std::nullopt);
  EXPECT_EQ(store.get("orvane", "username"), "trader");
  EXPECT_EQ(store.get("orvane", "password"), "s3cret");
  // The username is written before the password. The two get calls above leave no entry in this
  // list.
  EXPECT_EQ(store.calls(), (std::vector<std::string>{"write orvane/username", "write orvane/password"}));

  // The file is generated again from the parsed values, so the comment line is lost and defaults
  // such as broker_type and allow_live appear. Keys that are unset, like the binding's quantity,
  // stay out.
  EXPECT_EQ(read_file(legacy_file()), R"(theme = "dark"

[broker]
broker_type = "dxtrade"
base_url = "https://dx"

[account]
id = "ACC"
allow_live = false

[tui]
refresh_ms = 250

[[hotkeys]]
key = "F1"
action = "buy"
)");
  EXPECT_FALSE(fs::exists(config_file()));
}

TEST_F(LegacyFile, RewriteFillsInMissingSectionsWithDefaults) {
  write_file(legacy_file(), "[broker]\nbase_url = \"u\"\nusername = \"a\"\npassword = \"b\"\n");
  ASSERT_TRUE(load_legacy_config(store));
  Config expected;
  expected.broker.base_url = "u";
  // Comparing with to_toml() alone would hide a section missing from both sides, so the next two
  // checks look for literal text.
  EXPECT_EQ(read_file(legacy_file()), *expected.to_toml());
  EXPECT_NE(read_file(legacy_file()).find("[tui]\nrefresh_ms = 100\n"), std::string::npos);
  EXPECT_NE(read_file(legacy_file()).find("key = \"Shift+X\""), std::string::npos);
}

struct IncompleteLoginCase {
  const char* name;
  const char* login_lines;
};

// LegacyFile already is a test fixture, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class IncompleteLogin : public LegacyFile, public ::testing::WithParamInterface<IncompleteLoginCase> {};

// Half a login is of no use to the store, yet it is the user's text, so the file stays byte for
// byte as it was while the loaded settings carry none of it.
TEST_P(IncompleteLogin, IsDroppedButNeitherStoredNorRewritten) {
  write_file(legacy_file(), std::string("[broker]\nbase_url = \"u\"\n") + GetParam().login_lines);
  const std::string before = read_file(legacy_file());
  auto legacy = load_legacy_config(store);
  ASSERT_TRUE(legacy);
  EXPECT_EQ(legacy->broker.username, std::nullopt);
  EXPECT_EQ(legacy->broker.password, std::nullopt);
  EXPECT_TRUE(store.calls().empty());
  EXPECT_EQ(read_file(legacy_file()), before);
}

INSTANTIATE_TEST_SUITE_P(Logins, IncompleteLogin,
                         ::testing::Values(IncompleteLoginCase{"EmptyPassword", "username = \"me\"\npassword = \"\"\n"},
                                           IncompleteLoginCase{"EmptyUsername", "username = \"\"\npassword = \"pw\"\n"},
                                           IncompleteLoginCase{"OnlyUsername", "username = \"me\"\n"},
                                           IncompleteLoginCase{"OnlyPassword", "password = \"pw\"\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Three start-ups run on the same file, and each relies on the previous one having left the login
// in place.
TEST_F(LegacyFile, FileKeepsItsLoginWhenTheStoreRefuses) {
  write_file(legacy_file(), "[broker]\nbase_url = \"u\"\nusername = \"me\"\npassword = \"pw\"\n");
  const std::string before = read_file(legacy_file());

  // The username is written first and succeeds here, so this covers a login that is only half
  // stored: the file must keep both parts.
  store.fail("orvane", "password", CredentialError::store_inaccessible("no bus"));
  auto legacy = load_legacy_config(store);
  ASSERT_TRUE(legacy);
  EXPECT_EQ(legacy->broker.username, std::nullopt);
  EXPECT_EQ(read_file(legacy_file()), before);

  store.clear_failures();
  store.fail_all(CredentialError::platform_failure("refused"));
  ASSERT_TRUE(load_legacy_config(store));
  EXPECT_EQ(read_file(legacy_file()), before) << "the next start-up tries again";

  store.clear_failures();
  ASSERT_TRUE(load_legacy_config(store));
  EXPECT_EQ(read_file(legacy_file()).find("pw"), std::string::npos);
}

// Neither situation is reported as an error; the caller just gets no legacy settings. In the
// second one the login keys stand under [account], where they are not taken for a login, so the
// store is left alone.
TEST_F(LegacyFile, NothingHappensWithoutAppdataOrBroker) {
  set_env("APPDATA", std::nullopt);
  EXPECT_EQ(load_legacy_config(store), std::nullopt);

  set_env("APPDATA", dirs().roaming_data.string());
  write_file(legacy_file(), "[account]\nid = \"x\"\nusername = \"me\"\npassword = \"pw\"\n");
  EXPECT_EQ(load_legacy_config(store), std::nullopt);
  EXPECT_TRUE(store.calls().empty());
}

TEST_F(LegacyFile, StartUpTakesOverItsSettingsOnly) {
  write_file(legacy_file(),
             "theme = \"solar\"\nhotkeys = []\n[broker]\nbroker_type = \"ibkr\"\nbase_url = \"u\"\nclient_id = 9\n"
             "username = \"me\"\npassword = \"pw\"\n[account]\nallow_live = true\n[tui]\ndebug_log = \"tui.log\"\n");
  // Sections only the new file has take their defaults, not what a failed "config.toml" holds.
  write_file(config_file(), "[l2]\ndepth = 20\n");

  // config.toml has no [broker] table and so does not read, which sends start-up to the legacy
  // file. The depth of 20 is not used, and the login goes to the store and stays out of the
  // result.
  Orvane2Config loaded = Orvane2Config::load(store);
  Orvane2Config expected;
  expected.broker.broker_type = BrokerType::Ibkr;
  expected.broker.base_url = "u";
  expected.broker.client_id = 9;
  expected.account.allow_live = true;
  expected.hotkeys.clear();
  expected.theme = "solar";
  EXPECT_EQ(loaded, expected);
  // The legacy tui.debug_log is not carried over into the debug section.
  EXPECT_EQ(loaded.debug.log_file, "./orvane2-debug.log");
  EXPECT_EQ(store.get("orvane", "password"), "pw");
  EXPECT_EQ(read_file(config_file()), "[l2]\ndepth = 20\n");
}

}  // namespace
}  // namespace orvane::core
