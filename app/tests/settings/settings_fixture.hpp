#pragma once
// The settings commands behind a real dispatcher and runtime, with a fake credential store, a recording event
// sink, a stand-in market-depth session and the user's folders redirected into a temporary one, so that
// "config.toml" is written to and re-read from there.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/commands/command_registrar.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/settings/config_commands.hpp"
#include "app/state/shared_app_state.hpp"
#include "core/config/credentials.hpp"
#include "core/config/orvane2_config.hpp"
#include "core/state/debug_log.hpp"
#include "runtime/runtime.hpp"
#include "support/command_call.hpp"
#include "testkit/fake_credential_store.hpp"
#include "testkit/recording_sink.hpp"
#include "testkit/scoped_env.hpp"
#include "testkit/temp_dir.hpp"

namespace orvane::app::testing {

// Answers connect_l2_session's calls with a scripted result and remembers each call's symbol and the depth
// the session would run at.
class StandInL2Session {
 public:
  struct Call {
    std::string symbol;
    std::uint64_t depth = 0;
    bool operator==(const Call&) const = default;
  };

  L2SessionConnect connect() {
    return [this](std::string symbol, std::shared_ptr<core::EventSink>,
                  std::shared_ptr<SharedAppState> state) -> runtime::Task<runtime::Result<void, std::string>> {
      std::uint64_t depth = 0;
      {
        auto session = co_await state->market_depth.lock();
        depth = session->l2_depth;
      }
      std::lock_guard lock(mutex_);
      calls_.push_back({std::move(symbol), depth});
      if (error_) co_return runtime::unexpected(*error_);
      co_return runtime::Result<void, std::string>();
    };
  }

  void fail_with(std::string error) {
    std::lock_guard lock(mutex_);
    error_ = std::move(error);
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  std::optional<std::string> error_;
};

class SettingsTest : public ::testing::Test {
 protected:
  SettingsTest()
      : dirs_(env_.redirect_user_dirs(root_.path())),
        saved_log_path_(core::debug_log_path()),
        saved_log_enabled_(core::debug_log_enabled()),
        dispatcher_(rt_),
        state_(std::make_shared<SharedAppState>(initial_config())) {
    dispatcher_.manage(state_);
    dispatcher_.manage<core::EventSink>(sink_);
    auto registered =
        register_group(dispatcher_, register_config_commands, SettingsServices{store_, l2_session_.connect()});
    EXPECT_TRUE(registered) << (registered ? "" : registered.error());
  }

  ~SettingsTest() override {
    // A store call on a worker thread would stall every task behind it while a keyring prompt waits.
    EXPECT_EQ(store_->calls_on_worker_threads(), 0u);
    core::init_debug_log(saved_log_path_.value_or(""), saved_log_enabled_);
  }

  // A configuration with a value in every setting the dialog does not edit, so that a save that loses one
  // shows.
  core::Orvane2Config initial_config() const {
    core::Orvane2Config c;
    c.broker.base_url = "https://dx.example/";
    c.hotkeys = {{"F1", "buy", 100.0, 0.01}};
    c.l2.depth = 25;
    c.l2.protocol = "ws";
    c.ui.theme = "ui-dark";
    c.ui.splash_timeout_secs = 7;
    c.orders.default_quantity = 300.0;
    c.debug.log_file = (root_ / "logs/debug.log").string();
    return c;
  }

  Answer call(std::string_view command, nlohmann::json args = nlohmann::json::object()) {
    return call_command(dispatcher_, command, std::move(args));
  }
  // The same call on a dispatcher of its own, whose commands reach other services (a store, a session).
  Answer call_with(SettingsServices services, std::string_view command,
                   nlohmann::json args = nlohmann::json::object()) {
    Dispatcher dispatcher(rt_);
    dispatcher.manage(state_);
    dispatcher.manage<core::EventSink>(sink_);
    auto registered = register_group(dispatcher, register_config_commands, std::move(services));
    if (!registered) return runtime::unexpected(registered.error());
    return call_command(dispatcher, command, std::move(args));
  }

  std::filesystem::path config_file() const { return dirs_.config / "quillmark/orvane2/config/config.toml"; }
  bool config_written() const { return std::filesystem::exists(config_file()); }

  // The file as the next start-up would load it.
  core::Orvane2Config reload() const {
    std::ifstream in(config_file(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    auto loaded = core::Orvane2Config::from_toml(text.str());
    EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error());
    return loaded ? *loaded : core::Orvane2Config{};
  }
  std::string config_text() const {
    std::ifstream in(config_file(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // A plain file where the configuration folder's parent belongs: every save then fails to create the folder.
  void block_config_dir() const {
    std::filesystem::remove_all(dirs_.config / "quillmark");
    root_.write("home/.config/quillmark", "not a folder");
  }

  core::Orvane2Config live() { return *state_->config.try_lock().value(); }
  template <class F>
  void edit_live(F edit) {
    edit(*state_->config.try_lock().value());
  }

  void set_session(std::optional<std::string> symbol, bool connected, std::uint64_t depth) {
    auto session = state_->market_depth.try_lock().value();
    session->l2_symbol = std::move(symbol);
    session->l2_connected = connected;
    session->l2_depth = depth;
  }
  std::uint64_t session_depth() { return state_->market_depth.try_lock().value()->l2_depth; }

  testkit::TempDir root_{"orvane-settings"};
  testkit::ScopedEnv env_;
  testkit::UserDirs dirs_;
  std::optional<std::filesystem::path> saved_log_path_;
  bool saved_log_enabled_ = false;
  std::shared_ptr<testkit::FakeCredentialStore> store_ = std::make_shared<testkit::FakeCredentialStore>();
  std::shared_ptr<testkit::RecordingSink> sink_ = std::make_shared<testkit::RecordingSink>();
  StandInL2Session l2_session_;
  // Declared after what its tasks use, so that it ends (and aborts them) first.
  runtime::Runtime rt_;
  Dispatcher dispatcher_;
  std::shared_ptr<SharedAppState> state_;
};

inline platform::CredentialError no_keyring() {
  return platform::CredentialError::store_inaccessible("The name org.freedesktop.secrets was not provided");
}

}  // namespace orvane::app::testing
