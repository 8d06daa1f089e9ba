#pragma once
// What the connection, stream-loop, refresh and account-switch tests share: a runtime, the shared state, a
// recording sink, fake brokers handed out by the connect seam, and an order log in a throwaway folder.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/commands/dispatcher.hpp"
#include "app/state/shared_app_state.hpp"
#include "app/trading/broker_connection.hpp"
#include "core/config/orvane2_config.hpp"
#include "core/state/app_state.hpp"
#include "runtime/runtime.hpp"
#include "support/command_call.hpp"
#include "testkit/eventually.hpp"
#include "testkit/fake_broker.hpp"
#include "testkit/recording_sink.hpp"
#include "trading/order_log_fixture.hpp"

namespace orvane::app::testing {

using testkit::FakeBroker;
using namespace std::chrono_literals;

inline core::Account account(std::string id, std::optional<bool> paper = true) {
  core::Account a;
  a.id = std::move(id);
  a.paperMoney = paper;
  return a;
}

// A snapshot with `id` as its current (paper) account.
inline core::AppState snapshot_with_account(const std::string& id) {
  core::AppState s;
  s.accounts = {account(id)};
  s.current_account = account(id);
  s.connected = true;
  s.status = "Connected";
  return s;
}

inline core::Order order_of(std::string id, std::string account_id = "ACC") {
  core::Order o;
  o.orderId = std::move(id);
  o.account = std::move(account_id);
  o.version = 1;
  o.status = "WORKING";
  return o;
}

inline std::vector<std::string> names_of(const std::vector<testkit::RecordingSink::Event>& events) {
  std::vector<std::string> names;
  for (const auto& e : events) names.push_back(e.name);
  return names;
}

inline nlohmann::json payload_of(const testkit::RecordingSink::Event& event) {
  return nlohmann::json::parse(event.payload);
}

// One call through the dispatcher, as the page makes it; a call left unanswered fails instead of hanging.
inline Answer call(Dispatcher& dispatcher, std::string_view name, nlohmann::json args = nlohmann::json::object()) {
  return call_command(dispatcher, name, std::move(args));
}

// A sink that holds up every event whose payload contains `marker` until open() — a front end that stalls.
class GatedSink : public core::EventSink {
 public:
  explicit GatedSink(std::string marker) : marker_(std::move(marker)) {}
  core::EmitResult emit(std::string_view event, std::string payload, const core::EventTarget& target) override {
    if (payload.find(marker_) != std::string::npos) {
      std::unique_lock lock(mutex_);
      ++blocked_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return open_; });
    }
    return recording.emit(event, std::move(payload), target);
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  int blocked() {
    std::lock_guard lock(mutex_);
    return blocked_;
  }
  testkit::RecordingSink recording;

 private:
  std::string marker_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int blocked_ = 0;
};

class BrokerLifecycleTest : public ::testing::Test {
 protected:
  BrokerLifecycleTest() : sink(std::make_shared<testkit::RecordingSink>()) {}

  // Each connect takes the next queued connection; with none queued it answers a fresh fake broker.
  void queue_connection(std::shared_ptr<FakeBroker> broker, core::AppState initial) {
    std::lock_guard lock(mutex_);
    connections_.push_back({std::move(broker), std::move(initial)});
  }

  // The sections one connect was given.
  struct ConnectCall {
    core::BrokerConfig broker;
    core::AccountConfig account;
  };

  ConnectResult next_connection(core::BrokerConfig broker_config, core::AccountConfig account_config) {
    std::unique_lock lock(mutex_);
    records.push_back({std::move(broker_config), std::move(account_config)});
    if (connect_error) return runtime::unexpected(*connect_error);
    if (connections_.empty()) return std::make_shared<FakeBroker>()->connection(snapshot_with_account("ACC"));
    auto [broker, initial] = std::move(connections_.front());
    connections_.pop_front();
    return broker->connection(std::move(initial));
  }

  // The services of a test: fake brokers for both types, an order log in the temp folder, short limits.
  BrokerServices services() {
    BrokerServices s;
    s.connects[core::BrokerType::DxTrade] = [this](core::BrokerConfig b, core::AccountConfig a) {
      return next_connection(std::move(b), std::move(a));
    };
    s.connects[core::BrokerType::Ibkr] = [this](core::BrokerConfig b, core::AccountConfig a) {
      ibkr_connects.fetch_add(1);
      return next_connection(std::move(b), std::move(a));
    };
    s.order_log_dir = [this] { return std::optional<std::filesystem::path>(dir.path()); };
    s.start_order_logger = [lines = lines](std::filesystem::path path) {
      return start_order_logger(std::move(path), [lines](std::string_view line) { lines->sink()(line); });
    };
    s.load_tunnel_api_key = [] { return std::optional<std::string>(); };
    s.stream_loop.receive_timeout = 200ms;
    return s;
  }

  BrokerLifecycle& lifecycle() {
    if (!lifecycle_) lifecycle_ = std::make_unique<BrokerLifecycle>(rt, services_override ? *services_override : services());
    return *lifecycle_;
  }

  runtime::Result<void, std::string> connect(std::shared_ptr<core::EventSink> to = nullptr) {
    return rt.block_on(lifecycle().connect(state, to ? to : sink));
  }
  void disconnect(core::EventSink* to = nullptr) { rt.block_on(lifecycle().disconnect(*state, to ? *to : *sink)); }

  template <class T>
  T read(runtime::AsyncMutex<T>& member) {
    auto held = member.blocking_lock();
    return *held;
  }
  std::optional<core::AppState> snapshot() { return read(state->trading_state); }
  bool connected() { return state->broker.status().broker_connected; }
  bool stop_requested() { return state->broker.status().broker_stop_requested; }
  std::shared_ptr<core::Broker> stored_broker() { return state->broker.status().broker_client; }
  bool has_stream_task() { return state->broker.status().has_stream_task; }
  bool stream_task_finished() { return state->broker.status().stream_task_finished; }
  bool has_order_logger() { return state->broker.status().has_order_log; }

  // Every logger this test started has closed its database.
  bool loggers_ended() const { return running_order_logger_count() <= loggers_before_; }

  void TearDown() override {
    // No loop may outlive the test with a stream still open, and no logger may still write into the folder.
    if (lifecycle_) disconnect();
    EXPECT_TRUE(testkit::eventually([&] { return loggers_ended(); }));
  }

  TempDir dir;
  std::shared_ptr<Lines> lines = std::make_shared<Lines>();
  std::shared_ptr<SharedAppState> state = std::make_shared<SharedAppState>(core::Orvane2Config{});
  std::shared_ptr<testkit::RecordingSink> sink;
  std::optional<BrokerServices> services_override;
  std::optional<core::CoreError> connect_error;
  std::vector<ConnectCall> records;
  std::atomic<int> ibkr_connects{0};

 private:
  std::mutex mutex_;
  std::deque<std::pair<std::shared_ptr<FakeBroker>, core::AppState>> connections_;
  std::unique_ptr<BrokerLifecycle> lifecycle_;
  std::size_t loggers_before_ = running_order_logger_count();

 protected:
  // Last, so that it goes first: its end waits for the blocking jobs that still use the members above.
  runtime::Runtime rt{runtime::RuntimeOptions{2, 64, std::chrono::milliseconds(1000), std::chrono::milliseconds(5000)}};
};

}  // namespace orvane::app::testing
