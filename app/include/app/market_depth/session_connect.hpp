#pragma once
// Starting a market-depth session for one symbol: the connect cores and the three connect commands. A core
// holds the session's connect lock from start to end, tears the running session down, puts a fresh book and
// statistics in place, records the symbol, and starts the source the market-data settings choose:
//   market_data_source "broker"   the trading broker's depth and time and sales, which the broker stream loop
//                                 forwards; the session reports connected while a broker is, and subscribes
//                                 the symbol again at a broker that connects anew
//   protocol "quic-tunnel"        the tunnel, then IBKR market data through its local end
//   protocol "quic"               the QUIC client
//   any other protocol            the websocket client, at `remote`
// The client sources hand their channels to the spawners (forwarder_tasks.hpp), which report the source's
// connection as it comes and goes (connection_report.hpp). A failed core leaves the torn-down session with the new
// symbol, book and stop signal in place, l2_connected false and no forwarder running, and tells the page
// "l2-connection-status" {connected false, symbol, protocol null, level null}.
#include <cstdint>
#include <memory>
#include <string>

#include "app/market_depth/market_data_sources.hpp"
#include "app/settings/config_commands.hpp"
#include "core/state/event_sink.hpp"
#include "runtime/result.hpp"
#include "runtime/task.hpp"

namespace orvane::runtime {
class Runtime;
}

namespace orvane::app {

struct SharedAppState;

using SessionResult = runtime::Result<void, std::string>;

// One per shared state: the runtime the sessions run on and the sources they start.
class SessionStarter {
 public:
  // Empty entries of `sources` take this build's own.
  SessionStarter(runtime::Runtime& rt, MarketDataSources sources);
  SessionStarter(const SessionStarter&) = delete;
  SessionStarter& operator=(const SessionStarter&) = delete;

  // `symbol` already normalised (session_symbol.hpp). Level 2 runs at the depth held in l2_depth.
  runtime::Task<SessionResult> connect_l2_session(std::string symbol, std::shared_ptr<SharedAppState> state,
                                                  std::shared_ptr<core::EventSink> sink) const;
  // The same without depth; l2_depth is neither read nor changed.
  runtime::Task<SessionResult> connect_l1_session(std::string symbol, std::shared_ptr<SharedAppState> state,
                                                  std::shared_ptr<core::EventSink> sink) const;
  // Normalises `symbol`, raises l2_depth to at least 10, then connect_l2_session.
  runtime::Task<SessionResult> connect_l2_for_symbol(std::string symbol, std::shared_ptr<SharedAppState> state,
                                                     std::shared_ptr<core::EventSink> sink) const;

  runtime::Runtime& runtime() const { return rt_; }
  const MarketDataSources& sources() const { return sources_; }

 private:
  runtime::Task<SessionResult> connect_session(std::string symbol, MarketDataLevel level,
                                               std::shared_ptr<SharedAppState> state,
                                               std::shared_ptr<core::EventSink> sink) const;
  // Its body, under the connect lock.
  runtime::Task<SessionResult> start_session(const std::string& symbol, MarketDataLevel level,
                                             const std::shared_ptr<SharedAppState>& state,
                                             const std::shared_ptr<core::EventSink>& sink) const;

  runtime::Runtime& rt_;
  MarketDataSources sources_;
};

// The settings' restart of a running session, on `starter`.
L2SessionConnect settings_reconnect(std::shared_ptr<const SessionStarter> starter);

// "connect_l2": the depth raised to at least 10 (no upper bound) and stored, then level 2.
runtime::Task<SessionResult> connect_l2(const SessionStarter& starter, std::shared_ptr<SharedAppState> state,
                                        std::shared_ptr<core::EventSink> sink, std::string symbol, std::uint64_t depth);
// "connect_l1".
runtime::Task<SessionResult> connect_l1(const SessionStarter& starter, std::shared_ptr<SharedAppState> state,
                                        std::shared_ptr<core::EventSink> sink, std::string symbol);
// "connect_symbol", the main window's symbol box: the volume figures zeroed, a level-2 connect at the
// session's depth, and when that fails (the core has told the page so) the broker's own data for the symbol;
// then the broker's quotes of the symbol. Answers null once the symbol is valid: a failed level-2 connect is
// only logged.
runtime::Task<SessionResult> connect_symbol(const SessionStarter& starter, std::shared_ptr<SharedAppState> state,
                                            std::shared_ptr<core::EventSink> sink, std::string symbol);

}  // namespace orvane::app
