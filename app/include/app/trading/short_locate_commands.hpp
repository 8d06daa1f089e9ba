#pragma once
// The short-locate commands. request, accept and decline pass the trader's decision to the broker and answer
// once the broker took or refused the call; the locate's progress arrives later as broker events. The two
// read commands answer the locate state of the snapshot and also push it to every window.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/state/broker.hpp"
#include "core/state/event_sink.hpp"
#include "core/state/records.hpp"
#include "runtime/result.hpp"
#include "runtime/task.hpp"

namespace orvane::runtime {
class Runtime;
}

namespace orvane::app {

class CommandRegistrar;
struct SharedAppState;

// The blocking jobs: the broker's answer unchanged.
core::BrokerResult<void> request_short_locate_job(const std::shared_ptr<core::Broker>& broker,
                                                  std::string_view upper_symbol, std::int64_t quantity,
                                                  std::string_view destination);
core::BrokerResult<void> accept_short_locate_job(const std::shared_ptr<core::Broker>& broker,
                                                 std::string_view locate_id);
core::BrokerResult<void> decline_short_locate_job(const std::shared_ptr<core::Broker>& broker,
                                                  std::string_view locate_id);

// The symbol goes to the broker upper-cased, everything else as received. "Not connected",
// "Task join error: {}", or the CoreError's text alone.
runtime::Task<runtime::Result<void, std::string>> request_short_locate(runtime::Runtime& rt, SharedAppState& state,
                                                                       std::string symbol, std::int64_t quantity,
                                                                       std::string destination);
runtime::Task<runtime::Result<void, std::string>> accept_short_locate(runtime::Runtime& rt, SharedAppState& state,
                                                                      std::string locate_id);
runtime::Task<runtime::Result<void, std::string>> decline_short_locate(runtime::Runtime& rt, SharedAppState& state,
                                                                       std::string locate_id);

// A copy of the snapshot's destinations (empty without a snapshot), emitted as "short-locate-destinations"
// (also when empty) before it is answered; the records "[cmd] get_short_locate_destinations ENTER" and
// "… -> {n} items: [\"A\", \"B\"]" go to the structured log.
runtime::Task<std::vector<std::string>> get_short_locate_destinations(SharedAppState& state, core::EventSink& sink);
// A copy of the snapshot's requests, each emitted as "short-locate-update" in list order before it is
// answered; records "[cmd] get_short_locate_requests ENTER" and "… -> {n} items".
runtime::Task<std::vector<core::ShortLocateRequest>> get_short_locate_requests(SharedAppState& state,
                                                                               core::EventSink& sink);

void register_short_locate_commands(CommandRegistrar& r);

}  // namespace orvane::app
