// orvane-stand as its users meet it: started as a program, it writes stand.json and the app's files, and every
// peer answers the way the app's own clients speak to it: the market-data service over QUIC and the
// websocket, the tunnel through to the gateway, the gateway itself, the DXtrade server, the control port.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/config/credentials.hpp"
#include "core/config/orvane2_config.hpp"
#include "depthscope/book_reset.hpp"
#include "depthscope/clients/ibkr_market_data.hpp"
#include "depthscope/clients/quic_client.hpp"
#include "depthscope/clients/tunnel_client.hpp"
#include "depthscope/clients/ws_client.hpp"
#include "dxtrade/dxtrade_broker.hpp"
#include "platform/credentials/secret_service_store.hpp"
#include "runtime/runtime.hpp"
#include "runtime/watch.hpp"
#include "testkit/eventually.hpp"
#include "testkit/scoped_env.hpp"
#include "testkit/temp_dir.hpp"

namespace orvane::testkit::stand {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// One orvane-stand process, its standard input a pipe this side holds.
class StandProcess {
 public:
  explicit StandProcess(const fs::path& dir, std::vector<std::string> extra = {}) {
    int in[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    std::vector<std::string> args{ORVANE_STAND_BINARY, "--dir", dir.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    const fs::path log = dir.parent_path() / (dir.filename().string() + ".log");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, STDOUT_FILENO);
      ::dup2(out, STDERR_FILENO);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    stdin_ = in[1];
    log_ = log;
  }
  ~StandProcess() {
    close_stdin();
    if (pid_ > 0 && !wait_exit(10s)) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  void close_stdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  void signal(int sig) { ::kill(pid_, sig); }
  // The exit status once the process has ended within `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
  bool alive() const { return pid_ > 0 && ::kill(pid_, 0) == 0; }
  std::string log() const {
    std::ifstream in(log_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  fs::path log_;
};

std::optional<Json> wait_for_ready(const fs::path& dir, StandProcess& p) {
  const fs::path ready = dir / "stand.json";
  const bool there = eventually([&] { return fs::exists(ready) || !p.alive(); }, 60s);
  if (!there || !fs::exists(ready)) return std::nullopt;
  std::ifstream in(ready);
  return Json::parse(in, nullptr, false);
}

struct HttpAnswer {
  long status = 0;
  std::string body;
};

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One request; verification on, against the stand's CA alone.
HttpAnswer http(const std::string& method, const std::string& url, const std::string& body = "",
                const std::string& ca = "") {
  HttpAnswer a;
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 20L);
  if (!ca.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  if (method != "GET") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &a.body);
  if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &a.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  return a;
}

// The TWS socket protocol as its documentation gives it: "API\0", a framed version range, then framed
// messages of NUL-terminated fields.
class TwsWire {
 public:
  // With `receive_buffer`, the socket's receive buffer is that small (set before connecting, as TCP needs).
  explicit TwsWire(const std::string& host, int port, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~TwsWire() { ::close(fd_); }
  bool connected() const { return connected_; }

  void send_raw(const std::string& bytes) { (void)!::write(fd_, bytes.data(), bytes.size()); }
  static std::string framed(const std::string& payload) {
    const auto n = static_cast<std::uint32_t>(payload.size());
    std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                    static_cast<char>(n)};
    return out + payload;
  }
  void send(const std::vector<std::string>& fields) {
    std::string payload;
    for (const auto& f : fields) payload += f + '\0';
    send_raw(framed(payload));
  }
  std::optional<std::vector<std::string>> read() {
    std::string head = read_exact(4);
    if (head.size() != 4) return std::nullopt;
    const std::uint32_t n = (std::uint32_t(std::uint8_t(head[0])) << 24) |
                            (std::uint32_t(std::uint8_t(head[1])) << 16) | (std::uint32_t(std::uint8_t(head[2])) << 8) |
                            std::uint32_t(std::uint8_t(head[3]));
    const std::string payload = read_exact(n);
    if (payload.size() != n) return std::nullopt;
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (auto end = payload.find('\0'); end != std::string::npos; end = payload.find('\0', start)) {
      fields.push_back(payload.substr(start, end - start));
      start = end + 1;
    }
    return fields;
  }
  // The handshake and the API start; answers the server version.
  std::string start(int client_id) {
    send_raw(std::string("API\0", 4) + framed("v100..176"));
    auto hello = read();
    if (!hello || hello->empty()) return "";
    send({"71", "2", std::to_string(client_id), ""});
    return hello->at(0);
  }
  // Reads until a message `match` accepts; nullopt when the stream ends or times out first.
  std::optional<std::vector<std::string>> read_until(
      const std::function<bool(const std::vector<std::string>&)>& match) {
    while (auto m = read()) {
      if (!m->empty() && match(*m)) return m;
    }
    return std::nullopt;
  }

 private:
  std::string read_exact(std::size_t n) {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::read(fd_, out.data() + got, n - got);
      if (r <= 0) return out.substr(0, got);
      got += static_cast<std::size_t>(r);
    }
    return out;
  }
  int fd_ = -1;
  bool connected_ = false;
};

std::pair<std::string, int> host_port(const std::string& address) {
  const auto colon = address.rfind(':');
  return {address.substr(0, colon), std::stoi(address.substr(colon + 1))};
}

class StandProgram : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    root_ = std::make_unique<TempDir>();
    dir_ = root_->path() / "stand";
    process_ = std::make_unique<StandProcess>(dir_, std::vector<std::string>{"--broker", "ibkr"});
    auto ready = wait_for_ready(dir_, *process_);
    ASSERT_TRUE(ready && ready->is_object()) << process_->log();
    ready_ = *ready;
  }
  static void TearDownTestSuite() {
    // Whatever the tests' clients did, closing or vanishing, the stand still stops at once.
    if (process_ && !ready_.is_null()) {
      process_->close_stdin();
      EXPECT_EQ(process_->wait_exit(20s), 0) << process_->log();
    }
    process_.reset();
    root_.reset();
  }
  void SetUp() override {
    if (ready_.is_null()) GTEST_SKIP() << "the stand did not start";
    env_.set("SSL_CERT_FILE", ca());
    env_.unset("SSL_CERT_DIR");
  }
  static std::string ca() { return ready_["env"]["SSL_CERT_FILE"]; }
  // The market-data key as the app reads it: from its credential store, on the stand's bus.
  std::string api_key() {
    env_.set("DBUS_SESSION_BUS_ADDRESS", ready_["env"]["DBUS_SESSION_BUS_ADDRESS"].get<std::string>());
    platform::SecretServiceStore store(std::chrono::seconds(10));
    return core::load_l2_api_key(store).value_or("");
  }
  static std::string control(const std::string& path) { return ready_["control"].get<std::string>() + path; }
  static Json state() { return Json::parse(http("GET", control("/state")).body, nullptr, false); }
  // The app's DXtrade client logged in with what the keyring holds, onto the stand's paper account.
  core::BrokerResult<core::BrokerConnection> connect_dxtrade(bool allow_live = false) {
    env_.set("DBUS_SESSION_BUS_ADDRESS", ready_["env"]["DBUS_SESSION_BUS_ADDRESS"].get<std::string>());
    store_.emplace(std::chrono::seconds(10));
    dxtrade::ConnectServices services;
    services.credentials = &*store_;
    services.timings.switch_wait = 200ms;
    services.timings.drain = 300ms;
    services.timings.settle = 300ms;
    core::BrokerConfig broker;
    broker.broker_type = core::BrokerType::DxTrade;
    broker.base_url = ready_["dxtrade"]["base_url"];
    return dxtrade::DxTradeBroker::connect(broker, {ready_["dxtrade"]["account"].get<std::string>(), allow_live},
                                           services);
  }

  static inline std::unique_ptr<TempDir> root_;
  static inline fs::path dir_;
  static inline std::unique_ptr<StandProcess> process_;
  static inline Json ready_;
  ScopedEnv env_;
  std::optional<platform::SecretServiceStore> store_;
};

// A client's snapshot fed by its push stream, as the app's stream loop feeds its own.
class FollowedSnapshot {
 public:
  FollowedSnapshot(core::AppState first, core::BrokerStreamStart stream)
      : snapshot_(std::move(first)), stream_(std::move(stream)) {}
  // Applies what the stream brings until `done` holds of the snapshot; false when it does not within `limit`.
  bool until(const std::function<bool(const core::AppState&)>& done, std::chrono::seconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done(snapshot_)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      auto event = stream_.events.blocking_recv_for(500ms);
      if (event) {
        snapshot_.apply_event(std::move(*event));
      } else if (event.error() == runtime::RecvError::Closed) {
        return false;
      }
    }
    return true;
  }
  const core::AppState& snapshot() const { return snapshot_; }

 private:
  core::AppState snapshot_;
  core::BrokerStreamStart stream_;
};

// The ids of the orders an account holds working at the stand, and those a snapshot holds working.
std::set<std::string> working_at_stand(const Json& dx, const std::string& account) {
  std::set<std::string> ids;
  for (const Json& o : dx["orders"]) {
    if (o["account"] == account && o["status"] == "Working") ids.insert(o["id"].get<std::string>());
  }
  return ids;
}

std::set<std::string> in_status(const core::AppState& s, const std::string& status) {
  std::set<std::string> ids;
  for (const core::Order& o : s.orders) {
    if (o.status == status && o.orderId) ids.insert(*o.orderId);
  }
  return ids;
}

std::set<std::string> working_in(const core::AppState& s) {
  return in_status(s, "WORKING");
}

std::string shown(const std::set<std::string>& ids) {
  std::string out;
  for (const std::string& id : ids) out += (out.empty() ? "" : " ") + id;
  return "[" + out + "]";
}

TEST_F(StandProgram, StandJsonNamesTheAppsHomeAndTheFilesAreThere) {
  for (const char* key : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
                          "XDG_RUNTIME_DIR", "SSL_CERT_FILE", "DBUS_SESSION_BUS_ADDRESS"}) {
    EXPECT_TRUE(ready_["env"].contains(key)) << key;
  }
  EXPECT_EQ(ready_["symbols"], Json({"AAPL", "MSFT", "TSLA"}));
  EXPECT_TRUE(fs::exists(dir_ / "ca.pem"));
  EXPECT_FALSE(fs::exists(dir_ / "stand.json.tmp"));
  const fs::path config = fs::path(ready_["env"]["XDG_CONFIG_HOME"].get<std::string>()) / "quillmark" / "orvane2" /
                          "config" / "config.toml";
  std::ifstream in(config);
  std::stringstream text;
  text << in.rdbuf();
  const auto loaded = core::Orvane2Config::from_toml(text.str());
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->broker.broker_type, core::BrokerType::Ibkr);
  EXPECT_EQ(loaded->broker.gateway_address, ready_["tws"]["address"].get<std::string>());
  EXPECT_EQ(loaded->l2.quic_url, ready_["quic"]["address"].get<std::string>());
  EXPECT_EQ(loaded->l2.remote, ready_["websocket"]["url"].get<std::string>());
  EXPECT_EQ(process_->log().rfind("stand ready " + (dir_ / "stand.json").string(), 0), 0u) << process_->log();
}

TEST_F(StandProgram, TheAppsCredentialStoreOnTheStandsBusHoldsTheLogins) {
  env_.set("DBUS_SESSION_BUS_ADDRESS", ready_["env"]["DBUS_SESSION_BUS_ADDRESS"].get<std::string>());
  platform::SecretServiceStore store(std::chrono::seconds(10));
  const auto login = core::load_credentials(store);
  ASSERT_TRUE(login) << login.error().to_string();
  EXPECT_EQ(login->username, ready_["dxtrade"]["username"].get<std::string>());
  EXPECT_FALSE(login->password.empty());
  EXPECT_TRUE(core::load_l2_api_key(store).has_value());

  // What the store holds is what the fake server takes, and nothing else.
  const std::string base = ready_["dxtrade"]["base_url"];
  const auto login_answer = [&](const std::string& password) {
    const Json body{{"password", password}, {"username", login->username}};
    return Json::parse(http("POST", base + "/api/auth/login", body.dump(), ca()).body, nullptr, false);
  };
  EXPECT_EQ(login_answer(login->password)["loginInfoTO"]["successful"], true);
  EXPECT_EQ(login_answer(login->password + "x")["loginInfoTO"]["successful"], false);
}

TEST_F(StandProgram, TheControlPortAnswersItsRoutes) {
  struct Case {
    std::string method, path;
    long status;
  } cases[] = {
      {"GET", "/state", 200},
      {"POST", "/market/pause", 200},
      {"POST", "/market/resume", 200},
      {"POST", "/stamp/quote", 400},
      {"POST", "/stamp/depth?symbol=NOPE", 404},
      {"POST", "/stamp/depth?symbol=TSLA", 409},  // nothing subscribes to it in this suite
      {"POST", "/open-orders?n=lots", 400},
      {"POST", "/open-orders?n=3", 200},
      {"GET", "/market/pause", 404},
      {"POST", "/nowhere", 404},
  };
  for (const Case& c : cases) {
    const HttpAnswer a = http(c.method, control(c.path));
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << ": " << a.body;
    EXPECT_TRUE(Json::parse(a.body, nullptr, false).is_object()) << c.path << ": " << a.body;
  }
  // A pause gives the touch of every symbol as the market now stands.
  const Json paused = Json::parse(http("POST", control("/market/pause")).body, nullptr, false);
  EXPECT_EQ(paused["paused"], true);
  for (const std::string symbol : {"AAPL", "MSFT", "TSLA"}) {
    const Json& touch = paused["touch"][symbol];
    ASSERT_TRUE(touch.is_object()) << paused;
    EXPECT_LT(touch["bid"].get<double>(), touch["ask"].get<double>()) << paused;
  }
  EXPECT_EQ(state()["paused"], true);
  EXPECT_EQ(http("POST", control("/market/resume")).body, R"({"paused":false})");
  EXPECT_EQ(state()["paused"], false);
}

// What a market-data client of the app receives from one face of the service.
struct Feed {
  std::string name;
  std::function<depthscope::MarketDataHandle(boost::asio::any_io_executor, const Json&, runtime::WatchReceiver<bool>)>
      spawn;
};

// Both faces of the service, as the app's two clients subscribe `symbol` with `key`.
std::vector<Feed> service_feeds(const std::string& symbol, bool luld, bool level1, const std::string& key) {
  return {{"quic",
           [=](auto ex, const Json& r, auto stop) {
             return depthscope::spawn_quic_client(ex, r["quic"]["address"], symbol, key, luld, level1, stop);
           }},
          {"websocket", [=](auto ex, const Json& r, auto stop) {
             return depthscope::spawn_ws_client(ex, r["websocket"]["url"], symbol, key, luld, level1, stop);
           }}};
}

// The clients start from within the runtime.
depthscope::MarketDataHandle subscribe(runtime::Runtime& rt, const Feed& feed, const Json& ready,
                                       runtime::WatchReceiver<bool> stop) {
  return rt.block_on(
      [&]() -> runtime::Task<depthscope::MarketDataHandle> { co_return feed.spawn(rt.executor(), ready, stop); }());
}

// The service serves the key the app's credential store holds and no other.
TEST_F(StandProgram, BothFacesOfTheServiceRefuseAnotherKey) {
  const std::string key = api_key();
  ASSERT_FALSE(key.empty());
  const std::string ws = ready_["websocket"]["url"];
  const std::string https = "https" + ws.substr(3);
  EXPECT_EQ(http("GET", https + "?api_key=" + key + "x", "", ca()).status, 401);

  // A refused QUIC client tries again after its 3 s, and never gets a frame.
  runtime::Runtime rt;
  auto [stop_tx, stop_rx] = runtime::watch_channel(false);
  const Feed quic = service_feeds("AAPL", false, false, key + "x").front();
  const auto before = state()["quic"]["connections"].get<std::size_t>();
  auto handle = subscribe(rt, quic, ready_, stop_rx);
  EXPECT_TRUE(eventually([&] { return state()["quic"]["connections"].get<std::size_t>() >= before + 2; }, 15s));
  std::size_t depth = 0;
  while (auto d = handle.depth_rx.try_recv()) depth += depthscope::is_book_reset(*d) ? 0 : 1;
  EXPECT_EQ(depth, 0u);
  EXPECT_FALSE(handle.connected->load());
  stop_tx.send(true);
}

// A level-1 client gets the prints and no book; a depth stamp then finds nobody to go to.
TEST_F(StandProgram, ALevelOneClientGetsPrintsWithoutTheBook) {
  for (const Feed& feed : service_feeds("MSFT", false, true, api_key())) {
    SCOPED_TRACE(feed.name);
    runtime::Runtime rt;
    auto [stop_tx, stop_rx] = runtime::watch_channel(false);
    auto handle = subscribe(rt, feed, ready_, stop_rx);
    std::size_t depth = 0, prints = 0;
    std::optional<std::optional<depthscope::ContractInfo>> info;
    const auto drain = [&] {
      while (auto d = handle.depth_rx.try_recv()) depth += depthscope::is_book_reset(*d) ? 0 : 1;
      while (handle.trade_rx.try_recv()) ++prints;
      if (auto c = handle.contract_info_rx.try_recv()) info = *c;
    };
    ASSERT_TRUE(eventually([&] { return drain(), prints > 3 && info.has_value(); }, 20s)) << prints << " prints";
    EXPECT_EQ(depth, 0u);
    EXPECT_EQ(http("POST", control("/stamp/depth?symbol=MSFT")).status, 409);
    EXPECT_EQ(http("POST", control("/stamp/quote?symbol=MSFT")).status, 200);

    // A paused market says so now and then, which also keeps a quiet connection from timing out.
    std::vector<std::string> statuses;
    ASSERT_EQ(http("POST", control("/market/pause")).status, 200);
    EXPECT_TRUE(eventually(
        [&] {
          while (auto t = handle.depth_status_rx.try_recv()) statuses.push_back(*t);
          return std::find(statuses.begin(), statuses.end(), "Market paused by the stand") != statuses.end();
        },
        10s))
        << testing::PrintToString(statuses);
    ASSERT_EQ(http("POST", control("/market/resume")).status, 200);
    stop_tx.send(true);
  }
}

// The app leaves its websocket market-data session without a word when it exits or is killed: its runtime ends
// with the session streaming. The service's side of the connection ends with it, and the stand is served and
// stops (at the suite's end) as if the app had never come.
TEST_F(StandProgram, AnAppThatLeavesItsWebsocketSessionWithoutAWordLeavesNothingBehind) {
  const Feed websocket = service_feeds("AAPL", false, false, api_key()).back();
  const auto take_rows = [](depthscope::MarketDataHandle& handle, std::size_t& rows) {
    while (auto d = handle.depth_rx.try_recv()) rows += depthscope::is_book_reset(*d) ? 0 : 1;
    return handle.connected->load() && rows > 0;
  };
  // Kept past the runtime, so the client is not told to stop by its receivers going: it just ends.
  std::optional<depthscope::MarketDataHandle> left;
  auto [stop_tx, stop_rx] = runtime::watch_channel(false);
  {
    runtime::Runtime rt;
    left = subscribe(rt, websocket, ready_, stop_rx);
    std::size_t rows = 0;
    ASSERT_TRUE(eventually([&] { return take_rows(*left, rows); }, 20s));
  }

  // The next app is served as the first was.
  runtime::Runtime rt;
  auto next = subscribe(rt, websocket, ready_, stop_rx);
  std::size_t rows = 0;
  EXPECT_TRUE(eventually([&] { return take_rows(next, rows); }, 20s));
  stop_tx.send(true);
}

// A silent face of the service is a host that has stopped: a client that comes meanwhile is neither told it is
// subscribed nor sent the book, so the app's level-2 dot stays off; once the face is back it is served as any.
TEST_F(StandProgram, ASilentFaceOfTheServiceGreetsNoNewClientUntilItIsBack) {
  for (const Feed& feed : service_feeds("AAPL", false, false, api_key())) {
    SCOPED_TRACE(feed.name);
    const std::string fault = control("/fault/" + feed.name);
    const auto connections = [&] { return state()[feed.name]["connections"].get<std::size_t>(); };
    const std::size_t before = connections();
    ASSERT_EQ(http("POST", fault + "-silent").status, 200);
    struct Back {
      std::string route;
      ~Back() { (void)http("POST", route); }
    } back{fault + "-back"};

    runtime::Runtime rt;
    auto [stop_tx, stop_rx] = runtime::watch_channel(false);
    auto handle = subscribe(rt, feed, ready_, stop_rx);
    std::size_t rows = 0;
    const auto greeted = [&] {
      while (auto d = handle.depth_rx.try_recv()) rows += depthscope::is_book_reset(*d) ? 0 : 1;
      return handle.connected->load() || rows > 0;
    };
    // The QUIC face's transport still completes its own handshake, so the stand has the connection; the
    // websocket face holds back the opening handshake itself.
    if (feed.name == "quic") ASSERT_TRUE(eventually([&] { return connections() > before; }, 20s));
    EXPECT_FALSE(eventually(greeted, 2s)) << "the silent face subscribed the new client, with " << rows << " rows";

    ASSERT_EQ(http("POST", fault + "-back").status, 200);
    EXPECT_TRUE(eventually([&] { return greeted() && handle.connected->load() && rows >= 20; }, 30s))
        << rows << " rows once the face was back";
    stop_tx.send(true);
  }
}

TEST_F(StandProgram, EachFaceOfTheServiceSendsTheBookThenTheMovesAndStamps) {
  for (const Feed& feed : service_feeds("AAPL", true, false, api_key())) {
    SCOPED_TRACE(feed.name);
    runtime::Runtime rt;
    auto [stop_tx, stop_rx] = runtime::watch_channel(false);
    auto handle = subscribe(rt, feed, ready_, stop_rx);
    std::vector<depthscope::DepthUpdate> depth;
    std::vector<depthscope::TradeTick> trades;
    std::size_t bands = 0;
    const auto drain = [&] {
      while (auto d = handle.depth_rx.try_recv()) depth.push_back(*d);
      while (auto t = handle.trade_rx.try_recv()) trades.push_back(*t);
      while (handle.luld_rx.try_recv()) ++bands;
    };
    const auto inserts = [&] {
      return std::count_if(depth.begin(), depth.end(),
                           [](const auto& d) { return d.operation == depthscope::DepthOperation::Insert; });
    };
    // The book of ten rows a side (the service's depth) as inserts, then the market's own changes.
    // The bands come once subscribed, right after the subscription.
    ASSERT_TRUE(
        eventually([&] { return drain(), inserts() >= 20 && depth.size() > 20 && !trades.empty() && bands > 0; }, 20s))
        << depth.size() << " depth records, " << trades.size() << " prints, " << bands << " bands";
    EXPECT_EQ(inserts(), 20);
    for (const auto& d : depth) EXPECT_LT(d.position, 10);

    for (const std::string kind : {"depth", "quote"}) {
      const HttpAnswer a = http("POST", control("/stamp/" + kind + "?symbol=AAPL"));
      ASSERT_EQ(a.status, 200) << a.body;
      const Json stamp = Json::parse(a.body);
      const double value = stamp["value"];
      const auto now_us =
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
              .count();
      EXPECT_LE(stamp["sent_us"].get<std::int64_t>(), now_us);
      EXPECT_GT(stamp["sent_us"].get<std::int64_t>(), now_us - 10'000'000);
      const auto seen = [&] {
        drain();
        if (kind == "depth") {
          return std::any_of(depth.begin(), depth.end(), [&](const auto& d) { return d.price == value; });
        }
        return std::any_of(trades.begin(), trades.end(), [&](const auto& t) { return t.price == value; });
      };
      EXPECT_TRUE(eventually(seen, 10s)) << kind << " stamp " << value << " never arrived";
    }

    // Paused, the client's book comes to the touch the pause gave, the depth stamp above undone.
    const Json paused = Json::parse(http("POST", control("/market/pause")).body, nullptr, false);
    const auto touch_is = [&](bool bid) {
      drain();
      const auto last = std::find_if(depth.rbegin(), depth.rend(), [&](const auto& d) {
        return d.position == 0 && (d.side == depthscope::BookSide::Bid) == bid;
      });
      return last != depth.rend() && last->price == paused["touch"]["AAPL"][bid ? "bid" : "ask"].get<double>();
    };
    EXPECT_TRUE(eventually([&] { return touch_is(true) && touch_is(false); }, 10s)) << paused;
    ASSERT_EQ(http("POST", control("/market/resume")).status, 200);
    stop_tx.send(true);
  }
}

TEST_F(StandProgram, TheGatewayTakesAnOrderAndFillsItAndTheTunnelReachesTheGateway) {
  const auto [host, port] = host_port(ready_["tws"]["address"]);
  {
    TwsWire tws(host, port);
    ASSERT_TRUE(tws.connected());
    EXPECT_EQ(tws.start(7), "176");
    const auto next_id = tws.read_until([](const auto& m) { return m[0] == "9"; });
    ASSERT_TRUE(next_id && next_id->size() >= 3);
    const auto accounts = tws.read_until([](const auto& m) { return m[0] == "15"; });
    ASSERT_TRUE(accounts && accounts->size() >= 3);
    EXPECT_EQ(accounts->at(2), ready_["tws"]["account"].get<std::string>());

    // An earlier test's preloaded take-profits hold MSFT long already.
    const auto msft = [&] {
      const Json now = state();
      for (const Json& p : now["tws"]["positions"]) {
        if (p["symbol"] == "MSFT") return p["quantity"].get<double>();
      }
      return 0.0;
    };
    const double held = msft();
    // placeOrder: the order id, the contract with its sec-id pair, then the order from the action on.
    const std::string id = next_id->at(2);
    tws.send({"3", id, "0", "MSFT", "STK", "",    "0",   "", "", "SMART", "", "USD",
              "",  "", "",  "",     "BUY", "100", "MKT", "", "", "DAY",   "", accounts->at(2)});
    const auto status = [&](const char* word) {
      return tws.read_until([&](const auto& m) { return m[0] == "3" && m.size() > 3 && m[1] == id && m[2] == word; });
    };
    EXPECT_TRUE(status("Submitted"));
    EXPECT_TRUE(status("Filled"));
    EXPECT_EQ(msft(), held + 100) << state()["tws"]["positions"];

    tws.send({"61", "1"});
    const auto position = tws.read_until([](const auto& m) { return m[0] == "61"; });
    ASSERT_TRUE(position);
    EXPECT_NE(std::find(position->begin(), position->end(), "MSFT"), position->end());
  }

  runtime::Runtime rt;
  auto [stop_tx, stop_rx] = runtime::watch_channel(false);
  auto local = rt.block_on(depthscope::start_tunnel(ready_["tunnel"]["address"], "key", "ibkr", stop_rx));
  ASSERT_TRUE(local) << local.error();
  TwsWire through(local->address().to_string(), local->port());
  ASSERT_TRUE(through.connected());
  EXPECT_EQ(through.start(8), "176");
  EXPECT_TRUE(through.read_until([](const auto& m) { return m[0] == "15"; }));

  // The app's market-data connection to the gateway, through the tunnel as the quic-tunnel source takes it.
  depthscope::ClientConfig config;
  config.ibkr_host = local->address().to_string();
  config.ibkr_port = local->port();
  config.depth_rows = 5;
  auto feed =
      rt.block_on(depthscope::start_ibkr_market_data(rt, "AAPL", config, stop_rx, depthscope::MarketDataLevel::L2));
  ASSERT_TRUE(feed) << feed.error().text;
  std::vector<depthscope::DepthUpdate> depth;
  std::size_t prints = 0;
  std::optional<std::optional<depthscope::ContractInfo>> info;
  const auto drain = [&] {
    while (auto d = feed->depth_rx.try_recv()) depth.push_back(*d);
    while (feed->trade_rx.try_recv()) ++prints;
    if (auto c = feed->contract_info_rx.try_recv()) info = *c;
  };
  EXPECT_TRUE(eventually([&] { return drain(), depth.size() > 10 && prints > 0 && info.has_value(); }, 20s))
      << depth.size() << " depth records, " << prints << " prints";
  for (const auto& d : depth) EXPECT_LT(d.position, 5) << "rows beyond those asked for";
  ASSERT_TRUE(info && *info);
  EXPECT_EQ((*info)->long_name, "AAPL INC");
  stop_tx.send(true);
}

// TWS reports each order with the client that placed it, to whichever client asks, and lets only that client
// cancel it; the trader's cancel in TWS itself is told to the placer.
TEST_F(StandProgram, TheGatewayKnowsEachOrderByTheClientThatPlacedIt) {
  const auto [host, port] = host_port(ready_["tws"]["address"]);
  TwsWire placer(host, port);
  TwsWire other(host, port);
  ASSERT_TRUE(placer.connected() && other.connected());
  ASSERT_EQ(placer.start(21), "176");
  const auto next_id = placer.read_until([](const auto& m) { return m[0] == "9"; });
  ASSERT_TRUE(next_id && next_id->size() >= 3);
  ASSERT_EQ(other.start(22), "176");
  ASSERT_TRUE(other.read_until([](const auto& m) { return m[0] == "15"; }));

  // A buy far under the market rests.
  const std::string id = next_id->at(2);
  const std::string account = ready_["tws"]["account"];
  placer.send({"3", id, "0", "AAPL", "STK", "",    "0", "",    "", "SMART", "", "USD",
               "",  "", "",  "",     "BUY", "1",   "LMT", "1.00", "", "DAY", "", account});
  const auto status_of = [&](TwsWire& wire, const char* word) {
    return wire.read_until([&](const auto& m) { return m[0] == "3" && m.size() > 9 && m[1] == id && m[2] == word; });
  };
  const auto placed = status_of(placer, "Submitted");
  ASSERT_TRUE(placed);
  EXPECT_EQ(placed->at(9), "21");

  other.send({"16", "1"});
  const auto listed = other.read_until([&](const auto& m) { return m[0] == "5" && m.size() > 25 && m[1] == id; });
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->at(24), "21") << "the order shows with the client that placed it";
  other.send({"4", "1", id, ""});
  const auto refused = other.read_until([&](const auto& m) { return m[0] == "4" && m.size() > 3 && m[2] == id; });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->at(3), "10147");

  EXPECT_EQ(http("POST", control("/tws/cancel?order=" + id)).status, 200);
  EXPECT_TRUE(status_of(placer, "Cancelled"));
  EXPECT_EQ(http("POST", control("/tws/cancel?order=" + id)).status, 404) << "cancelled already";
}

TEST_F(StandProgram, TheDxtradeServerTakesOrdersAndOffersLocates) {
  const std::string base = ready_["dxtrade"]["base_url"];
  const std::string account = ready_["dxtrade"]["account"];
  const HttpAnswer page = http("GET", base + "/", "", ca());
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("name=\"csrf\""), std::string::npos);

  const Json order{
      {"accountId", account}, {"legs", {{{"positionEffect", "OPENING"}, {"ratioQuantity", 1}, {"symbol", "TSLA"}}}},
      {"orderSide", "SELL"},  {"orderType", "MARKET"},
      {"quantity", -50},      {"requestId", "gwt-uid-1234-x"},
      {"timeInForce", "DAY"}};
  EXPECT_EQ(http("POST", base + "/api/orders/single", order.dump(), ca()).status, 200);
  const Json positions = state()["dxtrade"]["positions"];
  const auto tsla =
      std::find_if(positions.begin(), positions.end(), [](const Json& p) { return p["symbol"] == "TSLA"; });
  ASSERT_NE(tsla, positions.end()) << positions;
  EXPECT_EQ((*tsla)["quantity"], -50.0);

  struct Case {
    const char* answer;  // "accept" or "decline"
    const char* id_key;
    const char* final_state;
  } cases[] = {{"accept", "shortLocateOrderId", "LOCATE_FILLED"}, {"decline", "locateId", "DECLINED"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    const HttpAnswer issued =
        http("POST", base + "/api/shortlocate/issue?accountId=" + account + "&symbol=TSLA&quantity=300", "", ca());
    ASSERT_EQ(issued.status, 200) << issued.body;
    const auto id = Json::parse(issued.body)["shortLocateOrderId"].get<std::int64_t>();
    const auto state_of = [&] {
      const Json now = state();
      for (const Json& l : now["dxtrade"]["locates"]) {
        if (l["id"] == id) return l["state"].get<std::string>();
      }
      return std::string();
    };
    ASSERT_TRUE(eventually([&] { return state_of() == "LOCATE_OFFER_RECEIVED"; }, 10s)) << state_of();
    const std::string answer_url =
        base + "/api/shortlocate/" + c.answer + "?accountId=" + account + "&" + c.id_key + "=" + std::to_string(id);
    EXPECT_EQ(http("POST", answer_url, "", ca()).status, 200);
    EXPECT_TRUE(eventually([&] { return state_of() == c.final_state; }, 10s)) << state_of();
    EXPECT_EQ(http("POST", answer_url, "", ca()).status, 400) << "an offer is answered once";
  }
}

// With the order desk stalled an order is taken in and held unanswered while the pre-check still answers; it
// is carried out, and answered, once the server resumes.
TEST_F(StandProgram, AnOrderHeldByTheStalledDeskIsCarriedOutWhenItResumes) {
  const std::string base = ready_["dxtrade"]["base_url"];
  const Json order{{"accountId", ready_["dxtrade"]["account"]},
                   {"legs", {{{"positionEffect", "OPENING"}, {"ratioQuantity", 1}, {"symbol", "MSFT"}}}},
                   {"orderSide", "BUY"},
                   {"orderType", "MARKET"},
                   {"quantity", 7},
                   {"requestId", "gwt-uid-1234-held"},
                   {"timeInForce", "DAY"}};
  const auto orders_now = [] { return state()["dxtrade"]["orders"].size(); };
  const std::size_t before = orders_now();
  ASSERT_EQ(http("POST", control("/fault/dxtrade-stall-orders")).status, 200);
  HttpAnswer answered;
  std::thread sender([&] { answered = http("POST", base + "/api/orders/single", order.dump(), ca()); });
  EXPECT_TRUE(eventually([] { return state()["dxtrade"]["orders_held"] == 1; }, 10s)) << state()["dxtrade"];
  EXPECT_EQ(http("POST", base + "/api/prospectiveMetrics/orders/single", order.dump(), ca()).status, 200)
      << "the pre-check answers while the order is held";
  EXPECT_EQ(orders_now(), before) << "the held order is not carried out yet";
  EXPECT_EQ(http("POST", control("/fault/dxtrade-resume")).status, 200);
  sender.join();
  EXPECT_EQ(answered.status, 200) << answered.body;
  EXPECT_EQ(orders_now(), before + 1);
  EXPECT_EQ(state()["dxtrade"]["orders_held"], 0);
}

// The app's DXtrade client against the stand: it logs in with what the keyring holds, and its orders, look-ups
// and locate requests reach the stand's desk.
TEST_F(StandProgram, TheAppsDxtradeClientConnectsTradesAndLooksUp) {
  const std::string account = ready_["dxtrade"]["account"];
  auto connection = connect_dxtrade();
  ASSERT_TRUE(connection) << connection.error().to_string();
  const core::AppState& first = connection->initial_state;
  ASSERT_TRUE(first.current_account);
  EXPECT_EQ(first.current_account_id(), account);
  EXPECT_TRUE(first.metrics.has_value());
  EXPECT_EQ(first.short_locate_destinations, (std::vector<std::string>{"LOCATE1", "LOCATE2"}));
  core::Broker& b = *connection->broker;

  // Other tests of this suite may have traded at the same stand before.
  const std::size_t n = state()["dxtrade"]["orders"].size();
  core::OrderRequest buy{"AAPL", "BUY", "MARKET", 100, std::nullopt, std::nullopt, "DAY", std::nullopt, std::nullopt};
  ASSERT_TRUE(b.place_order(buy));
  core::OrderRequest resting{"MSFT", "BUY", "LIMIT", 10, 1.00, std::nullopt, "GTC", std::nullopt, std::nullopt};
  ASSERT_TRUE(b.place_order(resting));
  Json dx = state()["dxtrade"];
  ASSERT_EQ(dx["orders"].size(), n + 2) << dx;
  EXPECT_EQ(dx["orders"][n]["status"], "Filled");
  EXPECT_EQ(dx["orders"][n + 1]["status"], "Working");
  EXPECT_EQ(dx["orders"][n + 1]["limit"], 1.0);
  ASSERT_TRUE(b.cancel_order(account, dx["orders"][n + 1]["id"].get<std::string>()));
  EXPECT_FALSE(b.cancel_order(account, "999999")) << "no such order";
  ASSERT_TRUE(b.close_position("AAPL", "AAPL"));
  dx = state()["dxtrade"];
  EXPECT_EQ(dx["orders"][n + 1]["status"], "Cancelled");
  const auto aapl =
      std::find_if(dx["positions"].begin(), dx["positions"].end(), [](const Json& p) { return p["symbol"] == "AAPL"; });
  ASSERT_NE(aapl, dx["positions"].end()) << dx["positions"];
  EXPECT_EQ((*aapl)["quantity"], 0.0) << "closed";

  const auto found = b.search_symbols("ms");
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->at(0).symbol, "MSFT");
  const auto info = b.get_instrument_info("TSLA");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->symbol, "TSLA");
  EXPECT_FALSE(b.get_instrument_info("NOPE"));

  ASSERT_TRUE(b.request_short_locate("TSLA", 200, "LOCATE1"));
  EXPECT_FALSE(b.accept_short_locate("424242")) << "no such offer";
  ASSERT_TRUE(b.subscribe_quotes({"AAPL"}));
  ASSERT_TRUE(b.subscribe_depth({"AAPL"}, {}));
  dx = state()["dxtrade"];
  EXPECT_EQ(dx["locates"].back()["symbol"], "TSLA");
  EXPECT_EQ(dx["locates"].back()["quantity"], 200);
  EXPECT_EQ(dx["subscriptions"]["quotes"], Json({"AAPL"}));
  EXPECT_EQ(dx["subscriptions"]["depth"], Json({"AAPL"}));
  b.disconnect();
}

// Orders sent together all rest at the server, and the client, which takes each pushed list as the account's
// whole list, holds every one of them; once cancelled, it holds them as cancelled.
TEST_F(StandProgram, EveryOrderRestingAtTheDxtradeServerIsInTheClientsSnapshot) {
  const std::string account = ready_["dxtrade"]["account"];
  auto connection = connect_dxtrade();
  ASSERT_TRUE(connection) << connection.error().to_string();
  auto stream = connection->stream->start();
  ASSERT_TRUE(stream) << stream.error().to_string();
  FollowedSnapshot followed(connection->initial_state, std::move(*stream));
  core::Broker& b = *connection->broker;

  constexpr int kOrders = 5;
  std::atomic<int> placed = 0;
  {
    std::vector<std::jthread> senders;
    for (int i = 0; i < kOrders; ++i) {
      senders.emplace_back([&b, &placed, i] {
        // Far below the market: they rest.
        core::OrderRequest buy{"MSFT", "BUY", "LIMIT",      10.0 + i,    1.00 + 0.02 * i,
                               std::nullopt, "GTC", std::nullopt, std::nullopt};
        if (b.place_order(buy)) ++placed;
      });
    }
  }
  ASSERT_EQ(placed, kOrders);
  const std::set<std::string> resting = working_at_stand(state()["dxtrade"], account);
  ASSERT_GE(resting.size(), static_cast<std::size_t>(kOrders));
  EXPECT_TRUE(followed.until([&](const core::AppState& s) { return working_in(s) == resting; }))
      << "the stand holds " << shown(resting) << ", the snapshot " << shown(working_in(followed.snapshot()));

  for (const std::string& id : resting) EXPECT_TRUE(b.cancel_order(account, id)) << id;
  EXPECT_TRUE(followed.until([&](const core::AppState& s) {
    const std::set<std::string> cancelled = in_status(s, "CANCELED");
    return working_in(s).empty() && std::includes(cancelled.begin(), cancelled.end(), resting.begin(), resting.end());
  })) << "working in the snapshot " << shown(working_in(followed.snapshot())) << ", cancelled "
      << shown(in_status(followed.snapshot(), "CANCELED"));
  EXPECT_TRUE(working_at_stand(state()["dxtrade"], account).empty());
  b.disconnect();
}

// The server moves the session onto the live account of the login; the client switches back to the paper
// account, over to the live one and back again. Each switch brings that account's own lists, so the paper
// account's resting order is in the snapshot whenever that account is, and the live account's never is. Live
// accounts are allowed, as a trader who switches to one has them.
TEST_F(StandProgram, ASwitchToTheSecondAccountAndBackKeepsEachAccountsRestingOrders) {
  const std::string paper = ready_["dxtrade"]["account"];
  auto connection = connect_dxtrade(true);
  ASSERT_TRUE(connection) << connection.error().to_string();
  auto stream = connection->stream->start();
  ASSERT_TRUE(stream) << stream.error().to_string();
  FollowedSnapshot followed(connection->initial_state, std::move(*stream));
  core::Broker& b = *connection->broker;
  const auto on = [](const std::string& account, const std::set<std::string>& working) {
    return [account, working](const core::AppState& s) {
      return s.current_account_id() == account && working_in(s) == working;
    };
  };
  const auto seen = [&] {
    return "account " + followed.snapshot().current_account_id().value_or("none") + ", working " +
           shown(working_in(followed.snapshot()));
  };

  core::OrderRequest resting{"AAPL", "BUY", "LIMIT", 10, 1.00, std::nullopt, "GTC", std::nullopt, std::nullopt};
  ASSERT_TRUE(b.place_order(resting));
  const std::set<std::string> paper_orders = working_at_stand(state()["dxtrade"], paper);
  ASSERT_FALSE(paper_orders.empty());
  ASSERT_TRUE(followed.until(on(paper, paper_orders))) << seen();

  ASSERT_EQ(http("POST", control("/fault/dxtrade-live-switch")).status, 200);
  const std::string live = "L1";
  ASSERT_TRUE(followed.until(on(live, {}))) << seen();
  ASSERT_TRUE(b.switch_account(paper));
  EXPECT_TRUE(followed.until(on(paper, paper_orders))) << seen();

  ASSERT_TRUE(b.switch_account(live));
  EXPECT_TRUE(followed.until(on(live, {}))) << seen();
  ASSERT_TRUE(b.place_order(resting)) << "an order of the live account";
  const std::set<std::string> live_orders = working_at_stand(state()["dxtrade"], live);
  ASSERT_EQ(live_orders.size(), 1u);
  EXPECT_TRUE(followed.until(on(live, live_orders))) << seen();

  ASSERT_TRUE(b.switch_account(paper));
  EXPECT_TRUE(followed.until(on(paper, paper_orders))) << seen();
  EXPECT_EQ(state()["dxtrade"]["account"], paper);
  EXPECT_FALSE(b.switch_account("NOPE")) << "no account of the login";

  for (const std::string& id : live_orders) EXPECT_TRUE(b.cancel_order(live, id));
  for (const std::string& id : paper_orders) EXPECT_TRUE(b.cancel_order(paper, id));
  EXPECT_TRUE(followed.until(on(paper, {}))) << seen();
  b.disconnect();
}

TEST(StandProgramLife, ItEndsOnATermSignalAndWhenItsInputCloses) {
  TempDir root;
  struct Case {
    const char* name;
    std::function<void(StandProcess&)> stop;
  } cases[] = {{"SIGTERM", [](StandProcess& p) { p.signal(SIGTERM); }},
               {"SIGINT", [](StandProcess& p) { p.signal(SIGINT); }},
               {"stdin closed", [](StandProcess& p) { p.close_stdin(); }}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = root.path() / ("stand" + std::to_string(n++));
    StandProcess p(dir);
    const auto ready = wait_for_ready(dir, p);
    ASSERT_TRUE(ready) << p.log();
    const std::string bus = (*ready)["env"]["DBUS_SESSION_BUS_ADDRESS"];
    c.stop(p);
    EXPECT_EQ(p.wait_exit(20s), 0) << p.log();
    // The private bus went with it.
    const std::string socket = bus.substr(bus.find("path=") + 5, bus.find(',') - bus.find("path=") - 5);
    EXPECT_TRUE(eventually(
        [&] {
          const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
          sockaddr_un a{};
          a.sun_family = AF_UNIX;
          std::snprintf(a.sun_path, sizeof a.sun_path, "%s", socket.c_str());
          const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
          ::close(fd);
          return !up;
        },
        10s))
        << socket;
  }
}

// A client that has stopped reading holds every write to it, from the market's steps and from control
// requests alike; the stand still ends at once on its signal, instead of when that client goes.
TEST(StandProgramLife, ItEndsPromptlyWhileAGatewayClientReadsNothing) {
  TempDir root;
  const fs::path dir = root.path() / "stand";
  StandProcess p(dir, {"--broker", "ibkr"});
  const auto ready = wait_for_ready(dir, p);
  ASSERT_TRUE(ready) << p.log();
  const auto [host, port] = host_port((*ready)["tws"]["address"]);
  TwsWire tws(host, port, 4096);
  ASSERT_TRUE(tws.connected());
  ASSERT_EQ(tws.start(9), "176");
  // reqMktDepth: version, ticker id, the contract, rows, smart depth, options.
  tws.send({"10", "5", "1", "0", "AAPL", "STK", "", "0", "", "", "SMART", "", "USD", "", "", "10", "0", ""});
  ASSERT_TRUE(tws.read_until([](const auto& m) { return m[0] == "13"; })) << "no depth came";

  // Far more open orders than the socket's buffers hold, announced to this client from a control request.
  std::thread flood([control = (*ready)["control"].get<std::string>()] {
    (void)http("POST", control + "/open-orders?n=100000");
  });
  const bool announcing = tws.read_until([](const auto& m) { return m[0] == "5"; }).has_value();
  EXPECT_TRUE(announcing) << "no open order came";

  // From here on the client reads nothing and stays connected.
  p.signal(SIGTERM);
  const auto status = p.wait_exit(20s);
  EXPECT_EQ(status, 0) << p.log();
  if (!status) p.signal(SIGKILL);
  flood.join();
}

// The stand stores its logins in its keyring before it says it is ready, and does not start when it cannot;
// the keyring an earlier run left in the folder is one it cannot open.
TEST(StandProgramLife, ASecondRunOnTheSameFolderStarts) {
  TempDir root;
  const fs::path dir = root.path() / "stand";
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    // As scripts/stand does before each start: the stand.json of an earlier run is no sign of this one.
    fs::remove(dir / "stand.json");
    StandProcess p(dir);
    ASSERT_TRUE(wait_for_ready(dir, p)) << p.log();
    p.close_stdin();
    EXPECT_EQ(p.wait_exit(20s), 0) << p.log();
  }
}

}  // namespace
}  // namespace orvane::testkit::stand
