/*
 * Runs the configuration's path lookup, load and save against real files in the throw-away profile
 * set up by ConfigFolders. Loading tries the current file first, then the legacy file, then the
 * defaults, and a file that does not load is left as it is. Saving has to replace the file as a
 * whole: the tests check permissions, symbolic links, the kept .bak copy and a write that stops
 * part-way. Expected paths come from the fixture, so they are worked out apart from the code under
 * test.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config_folders.hpp"
#include "config_printers.hpp"
#include "core/config/config_dir.hpp"
#include "core/config/orvane2_config.hpp"
#include "testkit/fake_credential_store.hpp"

namespace orvane::core {
namespace {

namespace fs = std::filesystem;
using testkit::FakeCredentialStore;

// Tests of where the configuration lives; they change only environment variables.
class ConfigDir : public testing::ConfigFolders {};

TEST_F(ConfigDir, BelowRoamingAppData) {
  EXPECT_EQ(config_dir(), dirs().config / "quillmark/orvane2/config");
  EXPECT_EQ(config_file_path(), config_file());
  EXPECT_FALSE(fs::exists(dirs().config / "quillmark")) << "finding the folder never creates it";
}

TEST_F(ConfigDir, XdgFallbacksBelowHome) {
  set_env("XDG_CONFIG_HOME", std::nullopt);
  // A relative path here must not stop the lookup: the config folder is still found below HOME.
  set_env("XDG_DATA_HOME", "relative/is/ignored");
  EXPECT_EQ(config_dir(), dirs().home / ".config/quillmark/orvane2/config");
}

TEST_F(ConfigDir, NeedsBothFolders) {
  // XDG_CONFIG_HOME is still set at this point, so the config folder alone could be resolved.
  // Without XDG_DATA_HOME or HOME the data folder cannot, and that is enough to get no answer.
  set_env("XDG_DATA_HOME", std::nullopt);
  set_env("HOME", std::nullopt);
  EXPECT_EQ(config_dir(), std::nullopt) << "local application data cannot be resolved";
  set_env("XDG_DATA_HOME", dirs().data.string());
  // An empty variable counts as unset, and HOME is still missing, so now the other folder is the
  // one that fails.
  set_env("XDG_CONFIG_HOME", "");
  EXPECT_EQ(config_dir(), std::nullopt) << "roaming application data cannot be resolved";
  EXPECT_EQ(config_file_path(), std::nullopt);
}

// Gives each load test its own credential store, whose call log shows whether loading touched it.
class ConfigLoad : public testing::ConfigFolders {
 protected:
  FakeCredentialStore store;
};

TEST_F(ConfigLoad, NothingToLoadGivesDefaultsAndCreatesNothing) {
  EXPECT_EQ(Orvane2Config::load(store), Orvane2Config{});
  EXPECT_FALSE(fs::exists(config_file()));
  EXPECT_FALSE(fs::exists(dirs().config / "quillmark"));
  EXPECT_TRUE(store.calls().empty());
}

TEST_F(ConfigLoad, ValidFileIsUsedAndLegacyIgnored) {
  write_file(config_file(), "theme = \"dark\"\n[broker]\nbase_url = \"https://current\"\n");
  write_file(legacy_file(), "[broker]\nbase_url = \"https://legacy\"\nusername = \"me\"\npassword = \"pw\"\n");
  // Taken before the load, to prove below that a legacy file holding a login is not rewritten when
  // the current file is used.
  const std::string legacy_before = read_file(legacy_file());

  Orvane2Config loaded = Orvane2Config::load(store);
  EXPECT_EQ(loaded.broker.base_url, "https://current");
  EXPECT_EQ(loaded.theme, "dark");
  EXPECT_TRUE(store.calls().empty());
  EXPECT_EQ(read_file(legacy_file()), legacy_before);
}

// File contents that must be refused as a whole.
struct UnloadableCase {
  const char* name;
  std::string contents;
};

// The fixture already derives from the GoogleTest Test class, so the parameter comes through
// WithParamInterface; TestWithParam would bring in a second Test base.
class UnloadableFile : public ConfigLoad, public ::testing::WithParamInterface<UnloadableCase> {};

TEST_P(UnloadableFile, IsLeftUntouchedAndTheLegacyFileTakesOver) {
  write_file(config_file(), GetParam().contents);
  write_file(legacy_file(), "theme = \"from-legacy\"\n[broker]\nbase_url = \"https://legacy\"\n");

  Orvane2Config loaded = Orvane2Config::load(store);
  EXPECT_EQ(loaded.broker.base_url, "https://legacy");
  EXPECT_EQ(loaded.theme, "from-legacy");
  // The refused file must keep its exact bytes, so that the user can still repair it.
  EXPECT_EQ(read_file(config_file()), GetParam().contents);
}

// NoBroker is valid TOML without the broker section. WrongType has a good broker section, but its
// bad depth still rejects the whole file, so no half-read settings are used. In NotUtf8, the byte
// c3 opens a two-byte sequence that 28 cannot continue.
INSTANTIATE_TEST_SUITE_P(
    Files, UnloadableFile,
    ::testing::Values(UnloadableCase{"Empty", ""}, UnloadableCase{"NoBroker", "[l2]\ndepth = 20\n"},
                      UnloadableCase{"SyntaxError", "[broker\nbase_url = \"x\"\n"},
                      UnloadableCase{"WrongType", "[broker]\nbase_url = \"x\"\n[l2]\ndepth = \"deep\"\n"},
                      UnloadableCase{"NotUtf8", "[broker]\nbase_url = \"\xc3\x28\"\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A file nested too deep for the TOML reader (a dotted key 32,000 segments deep) once killed every start. It
// is a file that does not load: left as it is, the next source taken, and the notices say so.
TEST_F(ConfigLoad, AFileTooDeepToReadIsToldAndLeftAsItIs) {
  std::string deep;
  for (int i = 0; i < 32'000; ++i) deep += "a.";
  deep += "a = 1\n[broker]\nbase_url = \"https://deep\"\n";
  struct Case {
    const char* what;
    bool config_deep;
    bool legacy_deep;
    std::string in_effect;
  };
  const std::vector<Case> cases{
      {"config.toml too deep", true, false, "Starting with the settings of the legacy configuration file"},
      {"the legacy file too deep", false, true, "Starting with the default configuration"},
      {"both too deep", true, true, "Starting with the default configuration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the previous round left, since the config file is written only in some rounds;
    // removing a missing file is no error. The legacy file is overwritten every round.
    fs::remove(config_file());
    if (c.config_deep) write_file(config_file(), deep);
    write_file(legacy_file(), c.legacy_deep ? deep : "[broker]\nbase_url = \"https://legacy\"\n");

    std::vector<std::string> notices;
    Orvane2Config loaded = Orvane2Config::load(store, notices);
    // The defaults have an empty base_url, so an empty one means that neither file was used.
    EXPECT_EQ(loaded.broker.base_url, c.legacy_deep ? "" : "https://legacy");
    if (c.config_deep) {
      EXPECT_EQ(read_file(config_file()), deep);
    }
    if (c.legacy_deep) {
      EXPECT_EQ(read_file(legacy_file()), deep);
    }

    // The notices follow the order of the attempts: config file, legacy file, then the settings in
    // effect. With both files too deep there are three.
    std::vector<std::string> expected;
    if (c.config_deep) {
      expected.push_back("The configuration file " + config_file().string() +
                         " did not load and is left as it is: nested deeper than 64 levels at line 1");
    }
    if (c.legacy_deep) {
      expected.push_back(
          "The legacy configuration file did not load and is left as it is: config error: Failed to "
          "parse " +
          legacy_file().string() + ": nested deeper than 64 levels at line 1");
    }
    expected.push_back(c.in_effect);
    EXPECT_EQ(notices, expected);
  }
  // A file that loads, or none at all, is not worth a word.
  fs::remove(config_file());
  fs::remove(legacy_file());
  std::vector<std::string> notices;
  (void)Orvane2Config::load(store, notices);
  write_file(config_file(), "[broker]\nbase_url = \"https://dx\"\n");
  (void)Orvane2Config::load(store, notices);
  EXPECT_TRUE(notices.empty());
}

TEST_F(ConfigLoad, ConfigFileThatIsAFolderFallsBackToDefaults) {
  // The path exists but cannot be read as a file; loading must end in defaults all the same.
  fs::create_directories(config_file());
  EXPECT_EQ(Orvane2Config::load(store), Orvane2Config{});
}

TEST_F(ConfigLoad, NoConfigFolderGoesStraightToTheLegacyFile) {
  // With both variables gone there is no config folder at all, but the legacy file lies below a
  // different folder and is still found.
  set_env("XDG_CONFIG_HOME", std::nullopt);
  set_env("HOME", std::nullopt);
  write_file(legacy_file(), "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"https://legacy\"\n");
  EXPECT_EQ(Orvane2Config::load(store).broker.broker_type, BrokerType::Ibkr);
}

// Tests of save(), several of which load or save again to see the effect on the next run.
class ConfigSave : public testing::ConfigFolders {};

TEST_F(ConfigSave, CreatesTheFoldersAndLoadsBack) {
  Orvane2Config config;
  config.broker.base_url = "https://dx";
  config.broker.username = "dropped";
  config.hotkeys.clear();
  config.l2.depth = 25;
  ASSERT_TRUE(config.save());

  FakeCredentialStore store;
  Orvane2Config loaded = Orvane2Config::load(store);
  // The username is not written to the file, so it is taken out of the expected value before
  // comparing.
  config.broker.username.reset();
  EXPECT_EQ(loaded, config);
  EXPECT_TRUE(loaded.hotkeys.empty()) << "an empty list survives a save and a restart";
  EXPECT_EQ(read_file(config_file()), *config.to_toml());
}

TEST_F(ConfigSave, LeavesNoTemporaryFilesAndKeepsPermissions) {
  Orvane2Config config;
  ASSERT_TRUE(config.save());
  // An uncommon mode, so that a replacement file created with ordinary permissions would be
  // noticed.
  ASSERT_EQ(::chmod(config_file().c_str(), 0640), 0);
  config.theme = "second";
  ASSERT_TRUE(config.save());

  struct stat info{};
  ASSERT_EQ(::stat(config_file().c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(config_file().parent_path())) {
    names.push_back(entry.path().filename().string());
  }
  // After two saves only the config file remains, with no temporary file and no .bak, since the
  // replaced file was loadable.
  EXPECT_EQ(names, std::vector<std::string>{"config.toml"});
}

TEST_F(ConfigSave, ReplacesTheTargetOfASymbolicLink) {
  const fs::path real = root() / "dotfiles/orvane.toml";
  write_file(real, "old");
  fs::create_directories(config_file().parent_path());
  fs::create_symlink(real, config_file());

  ASSERT_TRUE(Orvane2Config{}.save());
  // The link itself must survive, with the new text in the file it points to.
  EXPECT_TRUE(fs::is_symlink(config_file()));
  EXPECT_EQ(read_file(real), *Orvane2Config{}.to_toml());
}

TEST_F(ConfigSave, KeepsACopyOfAFileThatDidNotLoad) {
  write_file(config_file(), "[broker]\nbase_url = \"u\"\n[l2]\ndepth = \"typo\"\n");
  ASSERT_TRUE(Orvane2Config{}.save());
  EXPECT_EQ(read_file(config_file().string() + ".bak"), "[broker]\nbase_url = \"u\"\n[l2]\ndepth = \"typo\"\n");

  // This save finds the file written by the first one, which loads, so the .bak must still hold
  // the text with the typo.
  ASSERT_TRUE(Orvane2Config{}.save());
  EXPECT_EQ(read_file(config_file().string() + ".bak"), "[broker]\nbase_url = \"u\"\n[l2]\ndepth = \"typo\"\n")
      << "a loadable file is not copied over the kept one";
}

TEST_F(ConfigSave, WriteFailingPartWayLeavesTheOldFileWhole) {
  Orvane2Config old_config;
  old_config.broker.base_url = "https://old";
  ASSERT_TRUE(old_config.save());
  const std::string before = read_file(config_file());

  // A file-size limit below the new text makes the write stop part-way, as a full disk would.
  struct sigaction ignore{};
  struct sigaction previous{};
  // By default SIGXFSZ ends the process; when it is ignored, the write returns an error that
  // save() can report.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit small = old_limit;
  // Only the soft limit is lowered, to 64 bytes, so the test can raise it again without
  // privileges.
  small.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Orvane2Config new_config;
  new_config.broker.base_url = "https://new";
  // The result is checked only after the limit and the signal action are restored, because a
  // failing ASSERT returns at once and would leave both in force for later tests.
  auto saved = new_config.save();
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::sigaction(SIGXFSZ, &previous, nullptr);

  ASSERT_FALSE(saved);
  // rfind with position 0 matches only at the start, so this is a prefix test; the system's own
  // wording after it is left open.
  EXPECT_EQ(saved.error().rfind("Failed to write config: ", 0), 0u) << saved.error();
  EXPECT_EQ(read_file(config_file()), before);
  // One entry in the folder means that no partly written file was left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(config_file().parent_path()), fs::directory_iterator()), 1);
}

TEST_F(ConfigSave, FailureTexts) {
  set_env("XDG_DATA_HOME", std::nullopt);
  set_env("HOME", std::nullopt);
  auto no_dir = Orvane2Config{}.save();
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error(), "Could not determine config directory");

  set_env("XDG_DATA_HOME", dirs().data.string());
  // A plain file now stands where the first folder below the config root has to be created.
  write_file(dirs().config / "quillmark", "a file where a folder belongs");
  auto no_folder = Orvane2Config{}.save();
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().rfind("Failed to create config dir: ", 0), 0u) << no_folder.error();

  fs::remove(dirs().config / "quillmark");
  // A folder that is not empty takes the place of the config file, so the parent folder is fine
  // and only the final write can fail.
  fs::create_directories(config_file() / "occupied");
  auto no_file = Orvane2Config{}.save();
  ASSERT_FALSE(no_file);
  EXPECT_EQ(no_file.error().rfind("Failed to write config: ", 0), 0u) << no_file.error();

  Orvane2Config unwritable;
  // This is 18446744073709551615, above the TOML limit of 9223372036854775807 for a signed 64-bit
  // integer. The blocking folder is still there, so the error also shows that the text is made
  // before the write.
  unwritable.ui.splash_timeout_secs = ~0ull;
  auto no_text = unwritable.save();
  ASSERT_FALSE(no_text);
  EXPECT_EQ(no_text.error().rfind("Failed to serialize config: ", 0), 0u) << no_text.error();
}

}  // namespace
}  // namespace orvane::core
