// What an order leaves behind in memory. The app's own commands place market orders through this build's DXtrade
// client against the fake DXtrade server, which answers each with its pushes as a server does (the order working,
// then filled, and the position it changed); the stream loop applies them, emits "state-update" into a sink that
// drops it, and the order log writes every state. After a warm-up, the heap in use and the resident memory are
// read before and after a run of orders: their growth per order, beside what the snapshot's orders account for.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/commands/command_registrar.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/state/shared_app_state.hpp"
#include "app/trading/broker_connection.hpp"
#include "app/trading/order_logger.hpp"
#include "app/trading/trading_desk_commands.hpp"
#include "core/config/orvane2_config.hpp"
#include "core/state/event_sink.hpp"
#include "dxtrade/dxtrade_broker.hpp"
#include "runtime/runtime.hpp"
#include "testkit/dxtrade/fake_dxtrade_server.hpp"
#include "testkit/dxtrade/push_outbox.hpp"
#include "testkit/scoped_env.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/test_ca.hpp"

namespace {

using namespace orvane;
using namespace std::chrono_literals;
namespace kit = testkit::kit;
namespace fake = testkit::dxtrade;

constexpr const char* kTracking = "3b7c2e0a-5d7f-4c1e-9a0b-1f2e3d4c5b6a";

// The front end, as far as memory goes: every event is taken and dropped.
class DroppingSink : public core::EventSink {
 public:
  core::EmitResult emit(std::string_view, std::string payload, const core::EventTarget&) override {
    emitted.fetch_add(1);
    benchmark::DoNotOptimize(payload.data());
    return {};
  }
  std::atomic<std::size_t> emitted{0};
};

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  std::size_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

std::size_t heap_in_use() {
  return mallinfo2().uordblks + mallinfo2().hblkhd;
}

// The answer's error text, or null when it succeeded.
nlohmann::json call(app::Dispatcher& dispatcher, std::string_view name, nlohmann::json args) {
  auto promise = std::make_shared<std::promise<app::Answer>>();
  auto answered = promise->get_future();
  dispatcher.invoke(name, std::move(args), "main", [promise](app::Answer a) { promise->set_value(std::move(a)); });
  if (answered.wait_for(20s) != std::future_status::ready) return "no answer";
  auto answer = answered.get();
  return answer ? nlohmann::json() : nlohmann::json(answer.error());
}

void BM_OrderMemory(benchmark::State& state) {
  const auto warm_up = static_cast<int>(state.range(0));
  const auto measured = static_cast<int>(state.range(1));
  auto ca = testkit::TestCa::generate().value();
  testkit::ScopedEnv env;
  testkit::TempDir dir;
  env.set("SSL_CERT_FILE", ca.ca_cert_path().string());
  env.unset("SSL_CERT_DIR");
  (void)env.redirect_user_dirs(dir.path());

  fake::FakeDxTradeServer server(kit::ServerTls::from(ca.server()));
  // The frames go out as they come and are not kept, as a server's are not.
  fake::PushOutbox outbox;
  server.on_push([&](kit::WsPeer& peer, std::size_t) {
    outbox.serve(
        peer,
        {fake::tracking_frame(kTracking),
         fake::push_frame({fake::accounts_message("D1", true),
                           fake::push_message("INSTRUMENTS", R"([{"id":12345,"symbol":"AAPL","type":"STOCK"}])")})});
  });
  server.on("POST", "/api/prospectiveMetrics/orders/single",
            [](const kit::RecordedRequest&) { return kit::Reply::text(200, R"({"resultingBP":1000.0})"); });
  // The server pushes an account's whole order list each time, as DXtrade does: every order of the session in
  // its last state.
  std::mutex orders_mutex;
  std::vector<std::string> orders;
  const auto whole_list = [&] {
    std::string list = "[";
    for (const auto& o : orders) list += (list.size() > 1 ? "," : "") + o;
    return list + "]";
  };
  server.on("POST", "/api/orders/single", [&](const kit::RecordedRequest&) {
    std::lock_guard lock(orders_mutex);
    const int n = static_cast<int>(orders.size()) + 1;
    const std::string id = std::to_string(100'000 + n);
    const auto order = [&](const char* status, int version) {
      return R"({"orderId":)" + id + R"(,"orderChainId":")" + id + R"(","version":)" + std::to_string(version) +
             R"(,"account":"D1","status":")" + status +
             R"(","side":"BUY","type":"MARKET","quantity":1,"filledQuantity":)" + std::to_string(version - 1) +
             R"(,"legs":[{"instrumentId":12345,"symbol":"AAPL","positionEffect":"OPENING","ratioQuantity":1}]})";
    };
    orders.push_back(order("WORKING", 1));
    outbox.push(fake::push_frame({fake::push_message("ORDERS", whole_list(), "D1")}));
    orders.back() = order("COMPLETED", 2);
    outbox.push(fake::push_frame({fake::push_message("ORDERS", whole_list(), "D1")}));
    outbox.push(fake::push_frame({fake::push_message(
        "POSITIONS",
        R"([{"uid":"P1","accountId":"D1","positionKey":{"instrumentId":"12345","positionCode":"PC1"},"quantity":)" +
            std::to_string(n) + R"(,"symbol":"AAPL"}])",
        "D1")}));
    return kit::Reply::text(200, R"({"orderId":)" + id + "}");
  });

  runtime::Runtime rt;
  auto shared = std::make_shared<app::SharedAppState>(core::Orvane2Config{});
  {
    auto config = shared->config.blocking_lock();
    config->broker.broker_type = core::BrokerType::DxTrade;
    config->broker.base_url = server.base_url();
    config->broker.override_username = "trader";
    config->broker.override_password = "pw";
    config->account.id = "D1";
  }
  auto sink = std::make_shared<DroppingSink>();
  app::Dispatcher dispatcher(rt);
  app::BrokerServices services;
  // The connect's own waits shortened (a connect in production waits for seconds); the orders go as they do.
  services.connects[core::BrokerType::DxTrade] = [](core::BrokerConfig b, core::AccountConfig a) {
    dxtrade::DxTradeTimings t;
    t.settle = 100ms;
    t.burst_read = 30ms;
    t.switch_wait = 10ms;
    t.drain = 100ms;
    t.drain_read = 30ms;
    t.settings_wait = 10ms;
    return dxtrade::DxTradeBroker::connect(b, a, {.timings = t});
  };
  services.order_log_dir = [&] { return std::optional<std::filesystem::path>(dir.path()); };
  services.load_tunnel_api_key = [] { return std::optional<std::string>(); };
  {
    app::CommandRegistrar registrar(dispatcher);
    app::register_broker_connection_commands(registrar, services);
    app::register_trading_desk_commands(registrar);
  }
  dispatcher.manage(shared);
  dispatcher.manage<core::EventSink>(sink);

  const auto connected = call(dispatcher, "connect_broker", nlohmann::json::object());
  if (!connected.is_null()) {
    state.SkipWithError(("connect failed: " + connected.dump()).c_str());
    return;
  }
  const auto orders_held = [&] {
    auto held = shared->trading_state.blocking_lock();
    return held->has_value() ? (*held)->orders.size() : std::size_t{0};
  };
  // One order, and its pushes applied: the snapshot holds it and its position shows it filled.
  const auto place = [&](int n) {
    const auto answer = call(dispatcher, "place_order",
                             {{"symbol", "AAPL"},
                              {"side", "BUY"},
                              {"orderType", "MARKET"},
                              {"quantity", 1},
                              {"price", nullptr},
                              {"stopPrice", nullptr},
                              {"tif", "DAY"}});
    if (!answer.is_null()) return false;
    for (int i = 0; i < 2000 && orders_held() < static_cast<std::size_t>(n); ++i) std::this_thread::sleep_for(1ms);
    return orders_held() >= static_cast<std::size_t>(n);
  };
  // The heap in use and the resident memory at a few points of the run, once everything sent has been applied
  // and logged; the growth per order is the slope through them (least squares), so that what happens to be in
  // flight at one point weighs little.
  struct Point {
    double orders, in_use, resident;
  };
  std::vector<Point> points;
  const auto settled_point = [&](int n) {
    (void)app::drain_order_loggers(600s);
    std::this_thread::sleep_for(200ms);
    points.push_back(
        {static_cast<double>(n), static_cast<double>(heap_in_use()), static_cast<double>(resident_bytes())});
  };
  std::size_t recorded_before = 0;
  for (auto _ : state) {
    int n = 0;
    for (int i = 0; i < warm_up; ++i) {
      if (!place(++n)) state.SkipWithError("an order was not applied");
    }
    recorded_before = server.requests().size();
    settled_point(n);
    constexpr int kPoints = 5;
    for (int p = 0; p < kPoints; ++p) {
      for (int i = 0; i < measured / kPoints; ++i) {
        if (!place(++n)) state.SkipWithError("an order was not applied");
      }
      settled_point(n);
    }
  }
  const auto slope = [&](double Point::*y) {
    double mx = 0, my = 0;
    for (const auto& p : points) mx += p.orders, my += p.*y;
    mx /= static_cast<double>(points.size());
    my /= static_cast<double>(points.size());
    double sxy = 0, sxx = 0;
    for (const auto& p : points) sxy += (p.orders - mx) * (p.*y - my), sxx += (p.orders - mx) * (p.orders - mx);
    return sxx > 0 ? sxy / sxx : 0;
  };
  // The fake server keeps every request it read (head and body, the headers parsed), in this same heap.
  double recorded = 0;
  const auto requests = server.requests();
  for (std::size_t i = recorded_before; i < requests.size(); ++i) {
    const auto& r = requests[i];
    recorded += static_cast<double>(sizeof r + r.head.capacity() + r.body.capacity() + r.target.capacity());
    for (const auto& h : r.headers) recorded += static_cast<double>(sizeof h + h.name.capacity() + h.value.capacity());
  }
  const double orders_measured = points.back().orders - points.front().orders;
  state.counters["heap in use B/order"] = slope(&Point::in_use);
  state.counters["resident B/order"] = slope(&Point::resident);
  state.counters["fake server records B/order"] = recorded / orders_measured;
  state.counters["resident MB"] = points.back().resident / 1e6;
  state.counters["orders held"] = static_cast<double>(orders_held());
  state.counters["sizeof Order"] = static_cast<double>(sizeof(core::Order));
  std::fprintf(stderr, "events emitted: %zu\n", sink->emitted.load());
  // For a heap profiler: end here, with everything the run holds still held, so that it shows as not freed.
  if (std::getenv("ORVANE_SOAK_END_HOLDING")) std::_Exit(0);
  if (std::getenv("ORVANE_MALLOC_STATS")) malloc_stats();
  (void)call(dispatcher, "disconnect_broker", nlohmann::json::object());
}
// Arguments: orders to warm up with, orders measured.
BENCHMARK(BM_OrderMemory)->Args({50, 250})->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
