// The stand's fault routes set off the drills' faults on the stand's own fakes: the app connected to the
// stand's gateway learns of the loss as it does from the fakes alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "core/config/credentials.hpp"
#include "drills/drill_fixture.hpp"
#include "net/http/agent.hpp"
#include "platform/credentials/secret_service_store.hpp"

namespace orvane::app::testing {
namespace {

// orvane-stand in a folder of its own, for as long as this lives; it stops when its input closes.
class RunningStand {
 public:
  explicit RunningStand(const std::filesystem::path& dir) {
    int input[2];
    if (::pipe(input) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_addclose(&actions, input[1]);
    const std::string log = (dir / "stand.log").string();
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::string program = ORVANE_STAND_BINARY;
    std::string dir_arg = dir.string();
    std::string broker = "ibkr";
    char* argv[] = {program.data(), const_cast<char*>("--dir"), dir_arg.data(), const_cast<char*>("--broker"),
                    broker.data(), nullptr};
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    input_ = input[1];
  }
  ~RunningStand() {
    if (input_ >= 0) ::close(input_);
    if (pid_ <= 0) return;
    int status = 0;
    // The stand ends by itself once its input is gone; a stand that does not is not left behind.
    if (!testkit::eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; })) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
};

class StandFaultsTest : public DrillTest {
 protected:
  std::optional<nlohmann::json> stand_file() {
    std::optional<nlohmann::json> file;
    (void)testkit::eventually(
        [&] {
          std::ifstream in(stand_dir_.path() / "stand.json");
          if (!in) return false;
          auto j = nlohmann::json::parse(in, nullptr, false);
          if (j.is_discarded()) return false;
          file = std::move(j);
          return true;
        },
        std::chrono::seconds(30));
    return file;
  }

  // The market-data key as the app reads it: from its credential store, on the stand's own bus.
  std::string stand_api_key(const nlohmann::json& file) {
    env_.set("DBUS_SESSION_BUS_ADDRESS", file["env"]["DBUS_SESSION_BUS_ADDRESS"].get<std::string>());
    platform::SecretServiceStore store(std::chrono::seconds(10));
    return core::load_l2_api_key(store).value_or("");
  }

  // What the last "l2-connection-status" said; none before the first.
  std::optional<bool> l2_connected_told() const {
    auto last = sink->last("l2-connection-status");
    if (!last) return std::nullopt;
    return nlohmann::json::parse(last->payload)["connected"] == true;
  }

  int post(const std::string& url) {
    const net::http::Agent agent({.timeout = std::chrono::seconds(10)});
    auto answer = agent.send({net::http::Method::Post, url, {}, ""});
    return answer ? answer->status : -1;
  }

  TempDir stand_dir_;
};

TEST_F(StandFaultsTest, EachGatewayFaultRouteIsToldAsALostConnection) {
  RunningStand stand(stand_dir_.path());
  ASSERT_TRUE(stand.started());
  auto file = stand_file();
  ASSERT_TRUE(file) << "no stand.json";
  use_ibkr((*file)["tws"]["address"].get<std::string>());
  const auto control = (*file)["control"].get<std::string>();

  for (const char* route : {"tws-drop", "tws-reset", "tws-garbage"}) {
    SCOPED_TRACE(route);
    auto connected = call("connect_broker");
    ASSERT_TRUE(connected) << connected.error();
    ASSERT_EQ(shown_status()["status"], "IBKR: Connected");
    const auto before = statuses_sent();
    EXPECT_EQ(post(control + "/fault/" + route), 200);
    EXPECT_EQ(next_status(before), kServerClosed);
    expect_responsive(false);
    EXPECT_EQ(*call("disconnect_broker"), nullptr);
  }
  EXPECT_EQ(post(control + "/fault/no-such-fault"), 404);
}

TEST_F(StandFaultsTest, TheMarketDataRoutesStopAndDropTheStandsFeed) {
  RunningStand stand(stand_dir_.path());
  ASSERT_TRUE(stand.started());
  auto file = stand_file();
  ASSERT_TRUE(file) << "no stand.json";
  env_.set("SSL_CERT_FILE", (*file)["env"]["SSL_CERT_FILE"].get<std::string>());
  md_api_key = stand_api_key(*file);
  ASSERT_FALSE(md_api_key.empty()) << "the stand's keyring holds no market-data key";
  const auto control = (*file)["control"].get<std::string>();

  struct Case {
    const char* protocol;
    std::string url;
    std::string faults;  // the routes' prefix
  };
  for (const auto& c : {Case{"quic", (*file)["quic"]["address"].get<std::string>(), "quic"},
                        Case{"ws", (*file)["websocket"]["url"].get<std::string>(), "websocket"}}) {
    SCOPED_TRACE(c.protocol);
    use_market_data(c.protocol, c.url);
    sink->clear();
    ASSERT_EQ(error_of(call("connect_l2", {{"symbol", "AAPL"}, {"depth", 10}})), kOk);
    ASSERT_TRUE(ladder_moves_past(0)) << "the stand's market does not reach the ladder";

    EXPECT_EQ(post(control + "/fault/" + c.faults + "-silent"), 200);
    const auto quiet = ladder_settled();
    ASSERT_TRUE(quiet) << "the ladder still moves";
    EXPECT_EQ(post(control + "/fault/" + c.faults + "-back"), 200);
    EXPECT_TRUE(ladder_moves_past(*quiet));

    EXPECT_EQ(post(control + "/fault/" + c.faults + "-drop"), 200);
    // Still while the client waits before it connects again (3 s QUIC, 5 s websocket), then on the move.
    const auto dropped = ladder_settled();
    ASSERT_TRUE(dropped) << "the ladder moved on as if nothing was dropped";
    EXPECT_TRUE(ladder_moves_past(*dropped));

    // A service that is down: the page hears there is no connection, and of the new one once it is up.
    const auto told_before = sink->count("l2-connection-status");
    EXPECT_EQ(post(control + "/fault/" + c.faults + "-down"), 200);
    ASSERT_TRUE(testkit::eventually([&] { return l2_connected_told() == false; }, kToldWithin));
    const auto down = ladder_settled();
    ASSERT_TRUE(down) << "the ladder moves with the service down";
    EXPECT_EQ(post(control + "/fault/" + c.faults + "-up"), 200);
    ASSERT_TRUE(testkit::eventually([&] { return l2_connected_told() == true; }, std::chrono::seconds(20)));
    EXPECT_GT(sink->count("l2-connection-status"), told_before);
    EXPECT_TRUE(ladder_moves_past(*down));
    expect_responsive(false);
    EXPECT_EQ(error_of(call("disconnect_l2")), kOk);
  }
}

}  // namespace
}  // namespace orvane::app::testing
