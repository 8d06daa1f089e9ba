#include "app/trading/short_locate_commands.hpp"

#include <utility>

#include "app/commands/dispatcher.hpp"
#include "startup/logger.hpp"
#include "app/state/shared_app_state.hpp"
#include "app/commands/task_command.hpp"
#include "app/trading/broker_command.hpp"
#include "app/trading/page_text.hpp"
#include "app/trading/symbol_case.hpp"
#include "core/state/front_end_events.hpp"
#include "core/state/record_json.hpp"
#include "broker_answer.hpp"

namespace orvane::app {

namespace {

std::string debug_list(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ", ";
    out += quoted_log_text(texts[i]);
  }
  return out + "]";
}

// Each request in its declared key order, as the events carry it.
nlohmann::ordered_json requests_answer(const std::vector<core::ShortLocateRequest>& requests) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& request : requests) out.push_back(nlohmann::ordered_json::parse(core::to_json_text(request)));
  return out;
}

using StateArg = runtime::Result<std::shared_ptr<SharedAppState>, std::string>;
using SinkArg = runtime::Result<std::shared_ptr<core::EventSink>, std::string>;

runtime::Task<Answer> request_command(runtime::Runtime& rt, StateArg state, std::string symbol,
                                      std::int64_t quantity, std::string destination) {
  if (!state) co_return runtime::unexpected(std::move(state).error());
  auto done = co_await request_short_locate(rt, **state, std::move(symbol), quantity, std::move(destination));
  if (!done) co_return runtime::unexpected(std::move(done).error());
  co_return nlohmann::ordered_json(nullptr);
}

using LocateDecision = runtime::Task<runtime::Result<void, std::string>> (*)(runtime::Runtime&, SharedAppState&,
                                                                              std::string);

runtime::Task<Answer> decision_command(runtime::Runtime& rt, StateArg state, std::string locate_id,
                                       LocateDecision decide) {
  if (!state) co_return runtime::unexpected(std::move(state).error());
  auto done = co_await decide(rt, **state, std::move(locate_id));
  if (!done) co_return runtime::unexpected(std::move(done).error());
  co_return nlohmann::ordered_json(nullptr);
}

using LocateJob = core::BrokerResult<void> (*)(const std::shared_ptr<core::Broker>&, std::string_view);

// accept and decline differ only in the broker operation.
runtime::Task<runtime::Result<void, std::string>> decide_locate(runtime::Runtime& rt, SharedAppState& state,
                                                                std::string locate_id, LocateJob locate_job) {
  if (auto refused = refuse_control_characters({{"locateId", locate_id}}); !refused) {
    co_return runtime::unexpected(std::move(refused).error());
  }
  auto broker = co_await take_broker(state);
  if (!broker) co_return runtime::unexpected(std::move(broker).error());
  auto job = [broker = std::move(*broker), locate_id = std::move(locate_id), locate_job] {
    return locate_job(broker, locate_id);
  };
  auto outcome = co_await run_broker_job(rt, std::move(job));
  co_return detail::broker_answer(std::move(outcome));
}

runtime::Task<Answer> destinations_command(StateArg state, SinkArg sink) {
  if (!state) co_return runtime::unexpected(std::move(state).error());
  if (!sink) co_return runtime::unexpected(std::move(sink).error());
  auto destinations = co_await get_short_locate_destinations(**state, **sink);
  co_return nlohmann::ordered_json(std::move(destinations));
}

runtime::Task<Answer> requests_command(StateArg state, SinkArg sink) {
  if (!state) co_return runtime::unexpected(std::move(state).error());
  if (!sink) co_return runtime::unexpected(std::move(sink).error());
  auto requests = co_await get_short_locate_requests(**state, **sink);
  co_return requests_answer(requests);
}

}  // namespace

core::BrokerResult<void> request_short_locate_job(const std::shared_ptr<core::Broker>& broker,
                                                  std::string_view upper_symbol, std::int64_t quantity,
                                                  std::string_view destination) {
  return broker->request_short_locate(upper_symbol, quantity, destination);
}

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
  if (auto refused = refuse_control_characters({{"symbol", symbol}, {"destination", destination}}); !refused) {
    co_return runtime::unexpected(std::move(refused).error());
  }
  auto broker = co_await take_broker(state);
  if (!broker) co_return runtime::unexpected(std::move(broker).error());
  auto job = [broker = std::move(*broker), symbol = upper_case(symbol), quantity,
              destination = std::move(destination)] {
    return request_short_locate_job(broker, symbol, quantity, destination);
  };
  auto outcome = co_await run_broker_job(rt, std::move(job));
  co_return detail::broker_answer(std::move(outcome));
}

runtime::Task<runtime::Result<void, std::string>> accept_short_locate(runtime::Runtime& rt, SharedAppState& state,
                                                                      std::string locate_id) {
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
  if (snapshot->has_value()) destinations = (*snapshot)->short_locate_destinations;
  log_info("[cmd] get_short_locate_destinations -> " + std::to_string(destinations.size()) +
           " items: " + debug_list(destinations));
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
  for (const auto& request : requests) (void)core::emit_short_locate_update(sink, request);
  snapshot.unlock();
  co_return requests;
}

runtime::Result<void, std::string> register_short_locate_commands(Dispatcher& dispatcher) {
  runtime::Runtime* rt = dispatcher.runtime();
  if (rt == nullptr) return runtime::unexpected(std::string("the trading commands need a runtime"));
  auto destinations = add_task(dispatcher, "get_short_locate_destinations", Keys{}, [](const CommandContext& ctx) {
    return destinations_command(ctx.require_state<SharedAppState>(), event_sink_of(ctx));
  });
  if (!destinations) return destinations;
  auto requests = add_task(dispatcher, "get_short_locate_requests", Keys{}, [](const CommandContext& ctx) {
    return requests_command(ctx.require_state<SharedAppState>(), event_sink_of(ctx));
  });
  if (!requests) return requests;
  auto request = add_task(dispatcher, "request_short_locate", Keys{"symbol", "quantity", "destination"},
                          [rt](const CommandContext& ctx, std::string symbol, std::int64_t quantity,
                               std::string destination) {
                            return request_command(*rt, ctx.require_state<SharedAppState>(), std::move(symbol),
                                                   quantity, std::move(destination));
                          });
  if (!request) return request;
  for (auto [name, decide] : {std::pair<std::string_view, LocateDecision>{"accept_short_locate", accept_short_locate},
                               std::pair<std::string_view, LocateDecision>{"decline_short_locate", decline_short_locate}}) {
    auto added = add_task(dispatcher, name, Keys{"locateId"}, [rt, decide](const CommandContext& ctx, std::string id) {
      return decision_command(*rt, ctx.require_state<SharedAppState>(), std::move(id), decide);
    });
    if (!added) return added;
  }
  return {};
}

}  // namespace orvane::app
