/*
 * Passes short locate requests and decisions to the broker, and reports what the trading state
 * holds about them. Request, accept and decline share one path: refuse control characters, take
 * the broker, run the call through run_broker_job, and turn the outcome into the answer. The two
 * queries do not go to the broker: they copy a list from the snapshot under its lock, emit it to
 * the sink and return that same copy.
 */
#include "app/trading/short_locate_commands.hpp"

#include <utility>

#include "app/commands/command_registrar.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/state/shared_app_state.hpp"
#include "app/trading/broker_command.hpp"
#include "app/trading/page_text.hpp"
#include "app/trading/symbol_case.hpp"
#include "broker_answer.hpp"
#include "core/state/debug_text.hpp"
#include "core/state/front_end_events.hpp"
#include "core/state/record_json.hpp"
#include "startup/logger.hpp"

namespace orvane::app {

namespace {

// Each request in its declared key order, as the events carry it.
nlohmann::ordered_json requests_answer(const std::vector<core::ShortLocateRequest>& requests) {
  // Made an array from the start, so no requests give [] and not null.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  // Written as text and parsed back, because ordered_json keeps members in the order the text has
  // them, where a plain json object would sort them by key.
  for (const auto& request : requests) out.push_back(nlohmann::ordered_json::parse(core::to_json_text(request)));
  return out;
}

using LocateJob = core::BrokerResult<void> (*)(const std::shared_ptr<core::Broker>&, std::string_view);

// accept and decline differ only in the broker operation.
runtime::Task<runtime::Result<void, std::string>> decide_locate(runtime::Runtime& rt, SharedAppState& state,
                                                                std::string locate_id, LocateJob locate_job) {
  // Checked before the broker is taken, so a refused id costs no broker call. The key goes into
  // the message: "Invalid locateId: control characters are not allowed".
  if (auto refused = refuse_control_characters({{"locateId", locate_id}}); !refused) {
    co_return runtime::unexpected(std::move(refused).error());
  }
  auto broker = co_await take_broker(state);
  if (!broker) co_return runtime::unexpected(std::move(broker).error());
  // The job owns the broker pointer and the id, so the view that locate_job receives points into
  // the job itself and holds for the whole call.
  auto job = [broker = std::move(*broker), locate_id = std::move(locate_id), locate_job] {
    return locate_job(broker, locate_id);
  };
  auto outcome = co_await run_broker_job(rt, std::move(job));
  co_return detail::broker_answer(std::move(outcome));
}

// Registered in place of get_short_locate_requests, whose records still have to become JSON. The
// snapshot lock is already released when that conversion runs.
runtime::Task<Answer> requests_command(SharedAppState& state, core::EventSink& sink) {
  auto requests = co_await get_short_locate_requests(state, sink);
  co_return requests_answer(requests);
}

}  // namespace

// Expects the symbol in upper case and passes it on as given; request_short_locate does the
// conversion.
core::BrokerResult<void> request_short_locate_job(const std::shared_ptr<core::Broker>& broker,
                                                  std::string_view upper_symbol, std::int64_t quantity,
                                                  std::string_view destination) {
  return broker->request_short_locate(upper_symbol, quantity, destination);
}

// This and the decline job must keep the signature of LocateJob, since decide_locate takes them as
// plain function pointers.
core::BrokerResult<void> accept_short_locate_job(const std::shared_ptr<core::Broker>& broker,
                                                 std::string_view locate_id) {
  return broker->accept_short_locate(locate_id);
}

core::BrokerResult<void> decline_short_locate_job(const std::shared_ptr<core::Broker>& broker,
                                                  std::string_view locate_id) {
  return broker->decline_short_locate(locate_id);
}

runtime::Task<runtime::Result<void, std::string>> request_short_locate(runtime::Runtime& rt, SharedAppState& state,
                                                                       std::string symbol, std::int64_t quantity,
                                                                       std::string destination) {
  // Texts are checked in the order listed, so when both are bad the message names symbol.
  if (auto refused = refuse_control_characters({{"symbol", symbol}, {"destination", destination}}); !refused) {
    co_return runtime::unexpected(std::move(refused).error());
  }
  auto broker = co_await take_broker(state);
  if (!broker) co_return runtime::unexpected(std::move(broker).error());
  // The check above ran on the symbol as it came; the broker gets it in upper case, "abc" as
  // "ABC".
  auto job = [broker = std::move(*broker), symbol = upper_case(symbol), quantity,
              destination = std::move(destination)] {
    return request_short_locate_job(broker, symbol, quantity, destination);
  };
  auto outcome = co_await run_broker_job(rt, std::move(job));
  co_return detail::broker_answer(std::move(outcome));
}

runtime::Task<runtime::Result<void, std::string>> accept_short_locate(runtime::Runtime& rt, SharedAppState& state,
                                                                      std::string locate_id) {
  // Not a coroutine itself: it hands on the task of decide_locate, whose frame takes over the id.
  return decide_locate(rt, state, std::move(locate_id), accept_short_locate_job);
}

runtime::Task<runtime::Result<void, std::string>> decline_short_locate(runtime::Runtime& rt, SharedAppState& state,
                                                                       std::string locate_id) {
  return decide_locate(rt, state, std::move(locate_id), decline_short_locate_job);
}

runtime::Task<std::vector<std::string>> get_short_locate_destinations(SharedAppState& state, core::EventSink& sink) {
  log_info("[cmd] get_short_locate_destinations ENTER");
  // Held until after the emit, so that the event and the answer come from one copy.
  auto snapshot = co_await state.trading_state.lock();
  std::vector<std::string> destinations;
  // With no snapshot the list stays empty; the event is still emitted with it, and the answer is
  // an empty list, not an error.
  if (snapshot->has_value()) destinations = (*snapshot)->short_locate_destinations;
  log_info("[cmd] get_short_locate_destinations -> " + std::to_string(destinations.size()) +
           " items: " + core::debug_text_list(destinations));
  (void)core::emit_short_locate_destinations(sink, destinations);
  snapshot.unlock();
  co_return destinations;
}

runtime::Task<std::vector<core::ShortLocateRequest>> get_short_locate_requests(SharedAppState& state,
                                                                               core::EventSink& sink) {
  log_info("[cmd] get_short_locate_requests ENTER");
  auto snapshot = co_await state.trading_state.lock();
  std::vector<core::ShortLocateRequest> requests;
  if (snapshot->has_value()) requests = (*snapshot)->short_locate_requests;
  log_info("[cmd] get_short_locate_requests -> " + std::to_string(requests.size()) + " items");
  // One event for each request, so an empty list emits none, unlike the destinations, which go out
  // as one event even when empty. The result of an emit is ignored, as the answer carries the
  // requests anyway.
  for (const auto& request : requests) (void)core::emit_short_locate_update(sink, request);
  snapshot.unlock();
  co_return requests;
}

void register_short_locate_commands(CommandRegistrar& r) {
  r.task("get_short_locate_destinations", get_short_locate_destinations);
  r.task("get_short_locate_requests", requests_command);
  // Keys follow the order of the function's parameters after rt and state. Swapping symbol and
  // destination would still compile, as both are strings.
  r.task("request_short_locate", Keys{"symbol", "quantity", "destination"}, request_short_locate);
  r.task("accept_short_locate", Keys{"locateId"}, accept_short_locate);
  r.task("decline_short_locate", Keys{"locateId"}, decline_short_locate);
}

}  // namespace orvane::app
