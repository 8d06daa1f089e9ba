#pragma once
// The market-depth commands behind a real dispatcher and runtime, with market-data sources fed by hand: each
// start is noted, and hands over channels that the test writes to as the client or the IBKR connection would.
// A fake client is connected from its start and ends, dropping its channels, once the session's stop signal is
// raised, as a real one does.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app/commands/command_registrar.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/market_depth/market_data_sources.hpp"
#include "app/market_depth/market_depth_commands.hpp"
#include "app/state/shared_app_state.hpp"
#include "core/config/orvane2_config.hpp"
#include "depthscope/clients/market_data_handle.hpp"
#include "runtime/runtime.hpp"
#include "runtime/watch.hpp"
#include "support/command_call.hpp"
#include "testkit/eventually.hpp"
#include "testkit/fake_broker.hpp"
#include "testkit/recording_sink.hpp"
#include "testkit/scoped_env.hpp"
#include "testkit/temp_dir.hpp"

namespace orvane::app::testing {

// One start of a QUIC or websocket client.
struct FakeClient {
  std::string line;  // "quic <url> <symbol> key=<key> luld=<0|1> l1=<0|1>"
  std::optional<StopReceiver> stop;
  std::mutex mutex;
  std::optional<depthscope::ClientChannels> channels;  // gone once the client has ended

  template <class F>
  bool with_channels(F f) {
    std::lock_guard lock(mutex);
    if (!channels) return false;
    f(*channels);
    return true;
  }
  bool ended() {
    std::lock_guard lock(mutex);
    return !channels.has_value();
  }
};

// One start of the IBKR market data, or one more depth subscription on it: the client's ends.
struct FakeIbkrFeed {
  std::string line;  // "ibkr <symbol> <host>:<port> rows=<n> l<1|2>", or "depth <symbol> rows=<n>"
  depthscope::Sender<depthscope::DepthUpdate> depth_tx;
  depthscope::Sender<depthscope::TradeTick> trade_tx;
  depthscope::Sender<depthscope::RtVolume> rt_volume_tx;
  depthscope::Sender<std::optional<depthscope::ContractInfo>> contract_info_tx;
};

class FakeSources {
 public:
  MarketDataSources sources() {
    MarketDataSources s;
    s.spawn_quic_client = client_spawn("quic");
    s.spawn_ws_client = client_spawn("ws");
    s.start_tunnel = [this](std::string url, std::string key, std::string service,
                            StopReceiver stop) -> runtime::Task<runtime::Result<TunnelAddress, std::string>> {
      std::shared_ptr<std::promise<void>> gate;
      {
        std::lock_guard lock(mutex_);
        starts_.push_back("tunnel " + url + " key=" + key + " " + service);
        tunnel_stops_.push_back(std::move(stop));
        gate = std::exchange(tunnel_gate_, nullptr);
      }
      // A gated start waits on a blocking thread, as a handshake with a slow server would keep it.
      if (gate) {
        auto wait = [future = gate->get_future().share()] { future.wait(); };
        (void)co_await rt_->spawn_blocking(std::move(wait)).join();
      }
      std::lock_guard lock(mutex_);
      if (tunnel_error_) co_return runtime::unexpected(*tunnel_error_);
      co_return TunnelAddress{"127.0.0.1", 40123};
    };
    s.start_ibkr_market_data =
        [this](std::string symbol, depthscope::ClientConfig config, StopReceiver,
               MarketDataLevel level) -> runtime::Task<runtime::Result<IbkrMarketData, std::string>> {
      std::lock_guard lock(mutex_);
      starts_.push_back("ibkr " + symbol + " " + std::string(config.ibkr_host_or_default()) + ":" +
                        std::to_string(config.ibkr_port.value_or(0)) + " rows=" + std::to_string(config.depth_rows) +
                        (level == MarketDataLevel::l2 ? " l2" : " l1"));
      if (ibkr_error_) co_return runtime::unexpected(*ibkr_error_);
      auto feed = std::make_shared<FakeIbkrFeed>();
      IbkrMarketData data;
      std::tie(feed->depth_tx, data.depth_rx) = runtime::bounded_channel<depthscope::DepthUpdate>(1000);
      if (level == MarketDataLevel::l1) feed->depth_tx = {};
      std::tie(feed->trade_tx, data.trade_rx) = runtime::bounded_channel<depthscope::TradeTick>(1000);
      std::tie(feed->rt_volume_tx, data.rt_volume_rx) = runtime::bounded_channel<depthscope::RtVolume>(200);
      std::tie(feed->contract_info_tx, data.contract_info_rx) =
          runtime::bounded_channel<std::optional<depthscope::ContractInfo>>(4);
      data.client = client_token_;
      feeds_.push_back(feed);
      co_return data;
    };
    s.subscribe_market_depth = [this](std::shared_ptr<depthscope::TwsClient> client, std::string symbol,
                                      std::uint32_t rows) {
      EXPECT_EQ(client, client_token_);
      auto feed = std::make_shared<FakeIbkrFeed>();
      feed->line = "depth " + symbol + " rows=" + std::to_string(rows);
      auto [tx, rx] = runtime::bounded_channel<depthscope::DepthUpdate>(1000);
      feed->depth_tx = std::move(tx);
      std::lock_guard lock(mutex_);
      starts_.push_back(feed->line);
      feeds_.push_back(feed);
      return std::move(rx);
    };
    s.load_api_key = [this] {
      std::lock_guard lock(mutex_);
      return api_key_;
    };
    return s;
  }

  void use_runtime(runtime::Runtime& rt) { rt_ = &rt; }
  void set_api_key(std::optional<std::string> key) {
    std::lock_guard lock(mutex_);
    api_key_ = std::move(key);
  }
  void fail_clients(std::string error) {
    std::lock_guard lock(mutex_);
    client_error_ = std::move(error);
  }
  void fail_tunnel(std::string error) {
    std::lock_guard lock(mutex_);
    tunnel_error_ = std::move(error);
  }
  void fail_ibkr(std::string error) {
    std::lock_guard lock(mutex_);
    ibkr_error_ = std::move(error);
  }
  // The next tunnel start waits until the promise is kept.
  std::shared_ptr<std::promise<void>> gate_tunnel() {
    std::lock_guard lock(mutex_);
    tunnel_gate_ = std::make_shared<std::promise<void>>();
    return tunnel_gate_;
  }

  std::vector<std::string> starts() const {
    std::lock_guard lock(mutex_);
    return starts_;
  }
  std::shared_ptr<FakeClient> client(std::size_t i) const {
    std::lock_guard lock(mutex_);
    return i < clients_.size() ? clients_[i] : nullptr;
  }
  std::shared_ptr<FakeIbkrFeed> feed(std::size_t i) const {
    std::lock_guard lock(mutex_);
    return i < feeds_.size() ? feeds_[i] : nullptr;
  }
  std::size_t tunnel_starts() const {
    std::lock_guard lock(mutex_);
    return tunnel_stops_.size();
  }

 private:
  // Ends the client once its stop is raised, as the clients' retry loop does.
  static runtime::Task<void> end_on_stop(std::shared_ptr<FakeClient> client) {
    StopReceiver stop = *client->stop;
    while (!runtime::stop_raised(stop)) (void)co_await stop.changed();
    std::lock_guard lock(client->mutex);
    client->channels.reset();
  }

  ClientSpawn client_spawn(std::string kind) {
    return [this, kind](boost::asio::any_io_executor ex, std::string url, std::string symbol,
                        std::optional<std::string> key, bool luld, bool level1,
                        StopReceiver stop) -> runtime::Result<depthscope::MarketDataHandle, std::string> {
      std::lock_guard lock(mutex_);
      const std::string line = kind + " " + url + " " + symbol + " key=" + key.value_or("<none>") +
                               " luld=" + (luld ? "1" : "0") + " l1=" + (level1 ? "1" : "0");
      starts_.push_back(line);
      if (client_error_) return runtime::unexpected(*client_error_);
      auto [handle, channels] = depthscope::create_market_data_channels();
      // Connected at once, as a client that reached its service before the session looked.
      channels.connected->store(true);
      auto client = std::make_shared<FakeClient>();
      client->line = line;
      client->stop.emplace(stop);
      client->channels.emplace(std::move(channels));
      clients_.push_back(client);
      (void)runtime::spawn(ex, end_on_stop(client));
      return std::move(handle);
    };
  }

  mutable std::mutex mutex_;
  runtime::Runtime* rt_ = nullptr;
  std::vector<std::string> starts_;
  std::vector<std::shared_ptr<FakeClient>> clients_;
  std::vector<std::shared_ptr<FakeIbkrFeed>> feeds_;
  std::vector<StopReceiver> tunnel_stops_;
  std::optional<std::string> api_key_ = "k-123";
  std::optional<std::string> client_error_;
  std::optional<std::string> tunnel_error_;
  std::optional<std::string> ibkr_error_;
  std::shared_ptr<std::promise<void>> tunnel_gate_;
  // The session only keeps and hands back the connection; a token stands for it and is never used.
  std::shared_ptr<int> token_owner_ = std::make_shared<int>(0);
  std::shared_ptr<depthscope::TwsClient> client_token_{token_owner_,
                                                       reinterpret_cast<depthscope::TwsClient*>(token_owner_.get())};
};

class SessionCommandsTest : public ::testing::Test {
 protected:
  SessionCommandsTest() : SessionCommandsTest(std::nullopt) {}
  // The commands on `sources` instead of the fakes: an entry left empty is this build's own.
  explicit SessionCommandsTest(std::optional<MarketDataSources> sources)
      : dirs_(env_.redirect_user_dirs(root_.path())) {
    fakes.use_runtime(rt);
    dispatcher.manage(state);
    dispatcher.manage<core::EventSink>(sink);
    auto registered =
        register_group(dispatcher, register_market_depth_commands, sources ? std::move(*sources) : fakes.sources());
    EXPECT_TRUE(registered) << (registered ? "" : registered.error());
  }
  ~SessionCommandsTest() override { (void)call("disconnect_l2"); }

  void configure(std::string source, std::string protocol) {
    auto config = state->config.try_lock().value();
    config->l2.market_data_source = std::move(source);
    config->l2.protocol = std::move(protocol);
    config->l2.remote = "wss://md.example/api/ws/l2";
    config->l2.quic_url = "quic://md.example:4433";
    config->l2.tunnel_quic_url = "quic://tunnel.example:4433";
    config->l2.tunnel_ibkr_host = "gw.example";
    config->l2.luld_enabled = true;
  }
  void connect_broker() {
    state->broker.store_broker(broker);
    state->broker.mark_connected(StreamLoopStop{});
  }

  Answer call(std::string_view command, nlohmann::json args = nlohmann::json::object()) {
    return call_command(dispatcher, command, std::move(args));
  }
  // A call left running; its answer is read later.
  std::future<Answer> start_call(std::string_view command, nlohmann::json args = nlohmann::json::object()) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto answer = promise->get_future();
    dispatcher.invoke(command, std::move(args), "main", [promise](Answer a) { promise->set_value(std::move(a)); });
    return answer;
  }
  static std::string answered(std::future<Answer>& answer) {
    if (answer.wait_for(testkit::kAnswerLimit) != std::future_status::ready) return "<no answer>";
    return error_of(answer.get());
  }

  // The events in the order they were emitted: "name payload". Each connect's first word, that the session
  // before it has gone, is left out unless asked for.
  std::vector<std::string> event_lines(std::string_view only = {}, bool connecting_words = false) const {
    std::vector<std::string> out;
    for (const auto& e : sink->events()) {
      if (!connecting_words && e.payload.find(R"("connecting":true)") != std::string::npos) continue;
      if (only.empty() || e.name == only) out.push_back(e.name + " " + e.payload);
    }
    return out;
  }
  bool event_seen(const std::string& line) const {
    return testkit::eventually([&] {
      for (const auto& l : event_lines()) {
        if (l == line) return true;
      }
      return false;
    });
  }

  runtime::MutexGuard<MarketDepthValues> values() { return state->market_depth.blocking_lock(); }

  // The configuration as the next start-up would load it; none when nothing was written.
  std::optional<core::Orvane2Config> saved_config() const {
    std::ifstream in(dirs_.config / "quillmark/orvane2/config/config.toml", std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    auto loaded = core::Orvane2Config::from_toml(text.str());
    if (!loaded) return std::nullopt;
    return *loaded;
  }

  static constexpr const char* kOk = "<ok: null>";

  testkit::TempDir root_{"orvane-depth-commands"};
  testkit::ScopedEnv env_;
  testkit::UserDirs dirs_;
  FakeSources fakes;
  std::shared_ptr<testkit::FakeBroker> broker = std::make_shared<testkit::FakeBroker>();
  std::shared_ptr<testkit::RecordingSink> sink = std::make_shared<testkit::RecordingSink>();
  std::shared_ptr<SharedAppState> state = std::make_shared<SharedAppState>(core::Orvane2Config{});
  // Declared after what its tasks use, so that it ends (and aborts them) first.
  runtime::Runtime rt;
  Dispatcher dispatcher{rt};
};

}  // namespace orvane::app::testing
