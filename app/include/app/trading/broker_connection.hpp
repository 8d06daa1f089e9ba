#pragma once
// connect_broker and disconnect_broker: the one broker connection's life. A connect may first start the broker
// tunnel, then connects the configured broker on the blocking pool, stores the connection, tells the front end,
// opens the order log, refreshes, and starts the stream loop; a disconnect takes all of that down again.
//
// One connect at a time, and one login: a connect_broker that comes while another runs (a page reloaded during a
// slow login) waits for that one and answers its outcome, and one that comes while connected leaves the
// connection as it is. A connect while a lost connection is still stored ends that connection first, so no two
// stream loops ever feed one snapshot. A disconnect does not wait for a connect: it ends the connection's
// generation at once, and a connect that finds itself overtaken after its broker answers disconnects that
// broker, stores and emits nothing, and answers "Connection failed: cancelled by disconnect".
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/trading/broker_connectors.hpp"
#include "app/trading/broker_stream_loop.hpp"
#include "app/trading/order_logger.hpp"
#include "app/trading/tunnel_start.hpp"
#include "core/state/broker.hpp"
#include "core/state/event_sink.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/result.hpp"
#include "runtime/task.hpp"
#include "runtime/watch.hpp"

namespace orvane::runtime {
class Runtime;
}

namespace orvane::app {

class CommandRegistrar;
struct SharedAppState;

// What connect_broker reaches outside the shared state. An empty member takes the program's own.
struct BrokerServices {
  // A connect of a test's own for a broker type, in place of the registry's (broker_connectors.hpp).
  std::map<core::BrokerType, BrokerConnect> connects;
  TunnelStart start_tunnel;     // quic_tunnel()
  // Blocking (the credential store); run on the blocking pool. Default: load_l2_api_key on the system store.
  std::function<std::optional<std::string>()> load_tunnel_api_key;
  // The folder of "orders.db". Default: core::config_dir.
  std::function<std::optional<std::filesystem::path>()> order_log_dir;
  // Blocking: waits for the logger's setup. Default: start_order_logger with its standard-error lines.
  std::function<runtime::Result<OrderLogSender, std::string>(std::filesystem::path db_path)> start_order_logger;
  // How long disconnect_broker waits for the stream loop before it goes on without it.
  std::chrono::milliseconds stream_stop_limit{10'000};
  StreamLoopOptions stream_loop;
};

// Shared by connect_broker and disconnect_broker; one per shared state.
class BrokerLifecycle {
 public:
  BrokerLifecycle(runtime::Runtime& rt, BrokerServices services);
  BrokerLifecycle(const BrokerLifecycle&) = delete;
  BrokerLifecycle& operator=(const BrokerLifecycle&) = delete;

  // connect_broker: null once the whole sequence has run (or was already done), otherwise the first error's
  // text, or "Connection failed: cancelled by disconnect" once a disconnect has overtaken it. Joined to a
  // connect that runs, the same answer as that one's.
  runtime::Task<runtime::Result<void, std::string>> connect(std::shared_ptr<SharedAppState> state,
                                                            std::shared_ptr<core::EventSink> sink);
  // disconnect_broker: never fails, and never waits for a broker's connect or a refresh in progress.
  runtime::Task<void> disconnect(SharedAppState& state, core::EventSink& sink);

  const BrokerServices& services() const { return services_; }

 private:
  runtime::Task<runtime::Result<void, std::string>> connect_anew(std::shared_ptr<SharedAppState> state,
                                                                 std::shared_ptr<core::EventSink> sink);
  runtime::Task<void> end_connection(SharedAppState& state, core::EventSink& sink);
  // Blocking-pool job; a failed one is ignored.
  runtime::Task<void> disconnect_broker_of(std::shared_ptr<core::Broker> broker);
  runtime::Task<runtime::Result<std::optional<TunnelAddress>, std::string>> start_broker_tunnel(SharedAppState& state);

  runtime::Runtime& rt_;
  BrokerServices services_;
};

// connect_broker and disconnect_broker, on one BrokerLifecycle.
void register_broker_connection_commands(CommandRegistrar& r, BrokerServices services = {});

}  // namespace orvane::app
