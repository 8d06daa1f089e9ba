#include "app/market_depth/market_depth_commands.hpp"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "app/commands/command_registrar.hpp"
#include "app/market_depth/depth_control.hpp"
#include "app/market_depth/session_connect.hpp"
#include "app/state/shared_app_state.hpp"
#include "core/state/front_end_events.hpp"
#include "core/state/payloads.hpp"
#include "runtime/runtime.hpp"

namespace orvane::app {

runtime::Task<void> disconnect_l2(runtime::Runtime& rt, SharedAppState& state, core::EventSink& sink) {
  MarketDepthSession& session = state.market_depth;
  // Held to the emit: a connect that comes next tells the page "connected" only after this "disconnected". A
  // connect is bounded (its IBKR attempts are counted), so the wait for one in progress ends.
  auto connecting = co_await session.l2_connect_lock.lock();
  co_await session.stop_l2_session(rt, state.broker);
  std::optional<std::string> symbol;
  {
    auto values = co_await session.lock();
    symbol = values->l2_symbol;
  }
  core::L2ConnectionStatusPayload status{false, std::move(symbol), std::nullopt, std::nullopt};
  session.connection_word.tell(status, [&] { (void)core::emit_l2_connection_status(sink, status); });
}

nlohmann::ordered_json get_l2_status(SharedAppState& state) {
  MarketDepthSession& session = state.market_depth;
  const auto told = session.connection_word.last();
  if (!told) return nullptr;
  const core::L2ConnectionStatusPayload* word = &told->status;
  const auto text = [](const std::optional<std::string>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
  };
  // The page that asks empties its ladder on hearing the word, as on the event: the book goes out again.
  if (word->connected) session.depth_changed.store(true);
  nlohmann::ordered_json answer{{"connected", word->connected},
                                {"symbol", text(word->symbol)},
                                {"protocol", text(word->protocol)},
                                {"level", text(word->level)}};
  if (told->connecting) answer["connecting"] = true;
  return answer;
}

void register_market_depth_commands(CommandRegistrar& r, MarketDataSources sources) {
  runtime::Runtime* rt = r.runtime();
  if (rt == nullptr) {
    r.fail("the market-depth commands need a runtime");
    return;
  }
  register_market_depth_commands_on(r, std::make_shared<SessionStarter>(*rt, std::move(sources)));
}

void register_market_depth_commands_on(CommandRegistrar& r, std::shared_ptr<SessionStarter> starter) {
  if (!starter) {
    r.fail("the market-depth commands need a runtime");
    return;
  }
  r.provide(std::move(starter));
  r.task("connect_l2", Keys{"symbol", "depth"}, connect_l2);
  r.task("connect_l1", Keys{"symbol"}, connect_l1);
  r.task("connect_symbol", Keys{"symbol"}, connect_symbol);
  r.task("disconnect_l2", disconnect_l2);
  r.task("set_l2_depth", Keys{"depth"}, set_l2_depth);
  r.task("toggle_depth_off", toggle_depth_off);
  r.task("toggle_depth_on", toggle_depth_on);
  r.task("get_l2_status", get_l2_status);
}

}  // namespace orvane::app
